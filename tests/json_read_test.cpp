/*
 * Tests read_module_json: the exact failure text for malformed or mistyped input, the values it
 * builds for every member form, its nesting budget, and a round trip with write_module_json. Most
 * failure cases go through expect_errors, which wraps a description, line and column with
 * unwrap_message and compares the result with what failure_of caught. with_ops and with_shape
 * place one snippet inside a fixed module, so the prefix length gives the snippet's starting
 * column. read_one_op keeps every module it reads alive, because the ops it returns refer to texts
 * and lists that the module owns. ModuleGenerator builds seeded random modules for the round trip.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "tests/test_util.h"

namespace quarvel {
namespace {

// Shorthands for expected values: the i64 extremes appear as dims, atoms, axes and literals, and
// kMaxU64 as the largest loop count.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The message reading `text` fails with, or "" when it reads.
std::string failure_of(std::string_view text) {
  // Only Failure is caught, so any other exception escapes and fails the test on its own. An
  // expected "" therefore means the text must read without error.
  try {
    // The module is discarded; only whether reading throws matters here.
    read_module_json(text);
  } catch (const Failure& f) {
    return f.message();
  }
  // Reached only when reading succeeded, so "" is never confused with a real message, since every
  // message carries the unwrap prefix or a conversion text.
  return "";
}

// One malformed input and the place the reader should report. Line counts line feeds from 1.
// Judging by the cases, column is the 1-based byte position of the last byte consumed on that
// line, and 0 when none was: "" fails at 1,0 and "  \n" at 2,0.
struct ErrorCase {
  std::string text;
  std::string description;
  int line;
  int column;
};

// Each mismatch prints the input text, so a failing row can be found among the many in one table.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases)
    EXPECT_EQ(failure_of(c.text), unwrap_message(c.description, c.line, c.column)) << c.text;
}

// A module whose only function holds the given "ops" elements.
const std::string kOpsPrefix = R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[)";
// kOpsPrefix stops just inside the "ops" array, and the suffix closes that array, the function,
// the map and the module. An op's first byte therefore sits at column kOpsPrefix.size() + 1, which
// column arithmetic in later tests relies on.
std::string with_ops(std::string_view ops) { return kOpsPrefix + std::string(ops) + "]}}}"; }

// A module whose only parameter has the given "shape" value.
const std::string kShapePrefix =
    R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":)";
// Same idea as with_ops for a parameter's shape: the shape value starts at column
// kShapePrefix.size() + 1.
std::string with_shape(std::string_view shape) {
  return kShapePrefix + std::string(shape) + R"(}}],"returns":[],"ops":[]}}})";
}

// The texts of a list, for comparisons.
std::vector<std::string> strings(List<Text> texts) { return {texts.begin(), texts.end()}; }

// Reads `op` as the only op of a module. The module is kept to the end of
// the program, so that the op's texts and lists stay valid.
Op read_one_op(std::string_view op) {
  // A deque's emplace_back never moves elements already stored, so modules read by earlier calls
  // keep their addresses and the ops returned from them stay valid. A vector could reallocate and
  // leave those ops dangling.
  static std::deque<Module> modules;
  const Module& m = modules.emplace_back(read_module_json(with_ops(op)));
  const Function* f = m.functions.find("f");
  // EXPECT rather than ASSERT, because a value must still be returned. On a mismatch the caller
  // gets a default Op and its own checks fail too.
  EXPECT_TRUE(f != nullptr && f->ops.size() == 1) << op;
  return f != nullptr && !f->ops.empty() ? f->ops[0] : Op{};
}

// ---- errors -----------------------------------------------------------------

TEST(JsonReadErrors, Examples) {
  // The Module may be an object or a two-element array of header comments then functions, so "[]"
  // fails on its length and "[[],{},1]" fails at the extra element in column 8. A name of 1e20
  // exceeds u64 and is reported as a float. A leading byte-order mark is not skipped, and fails at
  // column 1.
  expect_errors({
      {"", "EOF while parsing a value", 1, 0},
      {"[]", "invalid length 1, expected struct Module with 2 elements", 1, 2},
      {"{}", "missing field `functions`", 1, 2},
      {R"("m")", R"(invalid type: string "m", expected struct Module)", 1, 3},
      {R"({"functions":[]})", "invalid type: sequence, expected a map", 1, 13},
      {R"({"functions":{},"functions":{}})", "duplicate field `functions`", 1, 27},
      {R"({"functions":{}} x)", "trailing characters", 1, 18},
      {"[[],{},1]", "trailing characters", 1, 8},
      {R"({"header_comments":null,"functions":{}})", "invalid type: null, expected a sequence", 1, 23},
      {R"({"functions":{"f":{"name":"f"}}})", "missing field `params`", 1, 30},
      {R"({"functions":{"f":["f"]}})", "invalid length 2, expected struct Function with 5 elements", 1, 23},
      {R"({"functions":{"f":{"name":100000000000000000000}}})",
       "invalid type: floating point `1e+20`, expected a string", 1, 47},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[],}}})", "trailing comma", 1, 65},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[]}})", "EOF while parsing an object", 1, 65},
      {R"([[],{"f":{"name":"f","params":5,"returns":[],"ops":[]}}])",
       "invalid type: integer `5`, expected a sequence", 1, 31},
      {R"([[],{"f":["f",[],[["x",["f32",[1.5]]]],[],[]]]])",
       "data did not match any variant of untagged enum Dim", 1, 35},
      {R"([[],{"f":["f",[],[["x",["f32",[1.5, 2]]]],[],[]]]])",
       "data did not match any variant of untagged enum Dim", 1, 36},
      {R"([[],{"f":["f",[],[],[],[{"kind":"iota","outputs":["y"],"output_types":[null],"args":[true]}]]}])",
       "data did not match any variant of untagged enum Atom", 1, 90},
      {R"([[],{"f":["f",[],[],[],[{"kind":"view","pattern":"","axes":{"i":1.5},"outputs":[],"output_types":[],"args":[]}]]}])",
       "invalid type: floating point `1.5`, expected i64", 1, 67},
      // Lines count line feeds; columns restart after each one.
      {"\n{\"functions\":{},\n \"x\": 1,\n \"functions\":{}}", "duplicate field `functions`", 4, 12},
      {"\xef\xbb\xbf{\"functions\":{}}", "expected value", 1, 1},
      {"  \n", "EOF while parsing a value", 2, 0},
  });
}

// Pins the full wrapper format around a description: the unwrap prefix, then Error("...", line: L,
// column: C).
TEST(JsonReadErrors, ExactMessages) {
  // Descriptions are quoted inside the message: their own quotes and
  // backslashes gain a backslash.
  EXPECT_EQ(failure_of("{}"),
            "called `Result::unwrap()` on an `Err` value: "
            "Error(\"missing field `functions`\", line: 1, column: 2)");
  // The inner quotes of "m" gain backslashes in the message, and column 3 is the closing quote of
  // the string.
  EXPECT_EQ(failure_of(R"("m")"),
            "called `Result::unwrap()` on an `Err` value: "
            R"(Error("invalid type: string \"m\", expected struct Module", line: 1, column: 3))");
  // The string opens at column 15, "a" sits at 16 and the raw 0x01 byte at 17. The error points at
  // that byte, and the description's own backslashes are doubled in the message.
  EXPECT_EQ(failure_of(R"({"functions":{"a)" "\x01"),
            "called `Result::unwrap()` on an `Err` value: "
            R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 17))");
  // The kind text is decoded before the message is built, then re-escaped when it is quoted, so
  // the escaped quote and \n come back out as \" and \n.
  EXPECT_EQ(failure_of(with_ops(R"({"kind":"a\"b\n","outputs":[],"output_types":[],"args":[]})")),
            "called `Result::unwrap()` on an `Err` value: "
            R"(Error("unknown op kind: a\"b\n", line: 1, column: 121))");
}

// Record and syntax failures. Missing fields are reported at the record's closing brace, after
// every member has been seen. Length errors for array-form records are reported at the closing
// bracket, and an extra element is reported as trailing characters at that element.
TEST(JsonReadErrors, RecordsListsAndSyntax) {
  expect_errors({
      {R"({"functions":{"f":{"name":"f","comments":null,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: null, expected a sequence)", 1, 45},
      {R"([[],{"f":["f",[],[],[]]}])",
       R"(invalid length 4, expected struct Function with 5 elements)", 1, 23},
      {R"([[],{"f":["f",[],[],[],[],0]}])",
       R"(trailing characters)", 1, 27},
      {R"([[],{"f":["f",[],[],[],[], ]}])",
       R"(trailing comma)", 1, 28},
      {R"({"functions":{"f":{"name":"f","name":"f","params":[],"returns":[],"ops":[]}}})",
       R"(duplicate field `name`)", 1, 36},
      {R"({"functions":{"f":{"params":[],"ops":[]}}})",
       R"(missing field `name`)", 1, 40},
      {R"({"functions":{"f":{"name":"f","params":[],"ops":[]}}})",
       R"(missing field `returns`)", 1, 51},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{}}],"returns":[],"ops":[]}}})",
       R"(missing field `dtype`)", 1, 59},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32"}}],"returns":[],"ops":[]}}})",
       R"(missing field `shape`)", 1, 72},
      {R"({"functions":{"f":{"name":"f","params":[["x"]],"returns":[],"ops":[]}}})",
       R"(invalid length 1, expected struct Param with 2 elements)", 1, 45},
      {R"({"functions":{"f":{"name":"f","params":[["x",[]]],"returns":[],"ops":[]}}})",
       R"(invalid length 0, expected struct TensorType with 2 elements)", 1, 47},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":"f32"}],"returns":[],"ops":[]}}})",
       R"(invalid type: string "f32", expected struct TensorType)", 1, 62},
      {R"({"functions":{"f":{"name":"f","params":[7],"returns":[],"ops":[]}}})",
       R"(invalid type: integer `7`, expected struct Param)", 1, 41},
      {R"({"functions":{"f":5}})",
       R"(invalid type: integer `5`, expected struct Function)", 1, 19},
      {R"({"functions":{"f":{"name":"f","params":{},"returns":[],"ops":[]}}})",
       R"(invalid type: map, expected a sequence)", 1, 39},
      {R"({"functions":{"f":{"name":["f"],"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: sequence, expected a string)", 1, 26},
      {R"({"functions":{"f":{"name":-1.5e3,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: floating point `-1500.0`, expected a string)", 1, 32},
      {R"({"functions":{"f":{"name":-7,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: integer `-7`, expected a string)", 1, 28},
      {R"({"functions":{"f":{"name":-0,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: floating point `-0.0`, expected a string)", 1, 28},
      {R"({"functions":{"f":{"name":false,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: boolean `false`, expected a string)", 1, 31},
      {R"({"functions":{"f":{"name":"f","comments":["\"q\n", 3],"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: integer `3`, expected a string)", 1, 52},
      {R"({"header_comments":[1],"functions":{}})",
       R"(invalid type: integer `1`, expected a string)", 1, 21},
      {R"("a\"b")",
       R"(invalid type: string "a\"b", expected struct Module)", 1, 6},
      {R"({"functions":{})",
       R"(EOF while parsing an object)", 1, 15},
      {R"({"functions":{"f":{"name":"f","params":[)",
       R"(EOF while parsing a list)", 1, 40},
      {R"({"functions":{"f":{"name":"f","params":[],)",
       R"(EOF while parsing a value)", 1, 42},
      {R"({"functions":{"f":{"name":"f","params":[] "x")",
       R"(expected `,` or `}`)", 1, 43},
      {R"({"header_comments":["a",],"functions":{}})",
       R"(trailing comma)", 1, 25},
      {R"({"functions" {}})",
       R"(expected `:`)", 1, 14},
      {R"({"functions")",
       R"(EOF while parsing an object)", 1, 12},
      {R"({"functions":)",
       R"(EOF while parsing a value)", 1, 13},
      {R"({,"functions":{}})",
       R"(key must be a string)", 1, 2},
      {R"({"functions":{}}})",
       R"(trailing characters)", 1, 17},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[]},}})",
       R"(trailing comma)", 1, 66},
      {R"({"functions":{"f" {}}})",
       R"(expected `:`)", 1, 19},
      {R"({"functions":{3:{}}})",
       R"(key must be a string)", 1, 15},
      {R"({"functions":{},"x":[tru]})",
       R"(expected ident)", 1, 25},
      {R"({"functions":{},"x":{"a":[1,{"b":nul}]}})",
       R"(expected ident)", 1, 37},
      {R"({"functions":{},"x":[1,2)",
       R"(EOF while parsing a list)", 1, 24},
      {R"({"functions":{},"x":{"a":1)",
       R"(EOF while parsing an object)", 1, 26},
      {R"({"functions":{},"x":[1,)",
       R"(EOF while parsing a value)", 1, 23},
      {R"({"functions":{},"x":[)",
       R"(EOF while parsing a list)", 1, 21},
      {R"({"functions":{},"x":{)",
       R"(EOF while parsing an object)", 1, 21},
      {R"({"functions":{},"x":{"a")",
       R"(EOF while parsing an object)", 1, 24},
      {R"({"functions":{},"x":"ab)",
       R"(EOF while parsing a string)", 1, 23},
      {R"({"functions":{},"x":])",
       R"(expected value)", 1, 21},
      {R"({"functions":{"\u00e9\ud83d\ude00":{"name":"f","params":[],"returns":[],"ops":[]}},"functions":1})",
       R"(duplicate field `functions`)", 1, 94},
      {"{\"functions\":{\"a\x01""\":1}}",
       R"(control character (\u0000-\u001F) found while parsing a string)", 1, 17},
      {R"({"functions":{"a\q":1}})",
       R"(invalid escape)", 1, 18},
      {R"({"functions":{"a\u12x4":1}})",
       R"(invalid escape)", 1, 22},
      {R"({"functions":{"a\u12)",
       R"(EOF while parsing a string)", 1, 20},
      {R"({"functions":{"a\)",
       R"(EOF while parsing a string)", 1, 17},
      {R"({"functions":{"\udc00":1}})",
       R"(lone leading surrogate in hex escape)", 1, 21},
      {R"({"functions":{"\ud800":1}})",
       R"(unexpected end of hex escape)", 1, 22},
      {R"({"functions":{"\ud800\n":1}})",
       R"(unexpected end of hex escape)", 1, 23},
      {R"({"functions":{"\ud800\u0041":1}})",
       R"(lone leading surrogate in hex escape)", 1, 27},
      {R"({"functions":{"\ud800)",
       R"(EOF while parsing a string)", 1, 21},
      {R"({"functions":{"\ud800\)",
       R"(EOF while parsing a string)", 1, 22},
      {R"({"functions":{"f":{"name":-)",
       R"(EOF while parsing a value)", 1, 27},
      {R"({"functions":{"f":{"name":1.)",
       R"(EOF while parsing a value)", 1, 28},
      {R"({"functions":{"f":{"name":1e)",
       R"(EOF while parsing a value)", 1, 28},
      {R"({"functions":{"f":{"name":1e-)",
       R"(EOF while parsing a value)", 1, 29},
      {R"({"functions":{"f":{"name":tr)",
       R"(EOF while parsing a value)", 1, 28},
  });
}

// The name value starts at column 27, since the prefix {"functions":{"f":{"name": is 26 bytes
// long. So "01" fails at 28, the digit after the leading zero, and "1e400" fails at 31, the
// number's last byte. -0 is read as the float -0.0, integers up to u64 max stay integers, and one
// past either integer limit becomes a float. A leading + is no number at all ("expected value" at
// 27).
TEST(JsonReadErrors, Numbers) {
  // 1e-400 underflows to 0.0 without error, so only the type check fails. 1e400 and -1.8e308
  // overflow and are refused while the number is read.
  expect_errors({
      {R"({"functions":{"f":{"name":01,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid number)", 1, 28},
      {R"({"functions":{"f":{"name":-x,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid number)", 1, 28},
      {R"({"functions":{"f":{"name":-,,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid number)", 1, 28},
      {R"({"functions":{"f":{"name":1.,,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid number)", 1, 29},
      {R"({"functions":{"f":{"name":1.e5,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid number)", 1, 29},
      {R"({"functions":{"f":{"name":1e,,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid number)", 1, 29},
      {R"({"functions":{"f":{"name":1e+,,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid number)", 1, 30},
      {R"({"functions":{"f":{"name":1e400,"params":[],"returns":[],"ops":[]}}})",
       R"(number out of range)", 1, 31},
      {R"({"functions":{"f":{"name":-1.8e308,"params":[],"returns":[],"ops":[]}}})",
       R"(number out of range)", 1, 34},
      {R"({"functions":{"f":{"name":1e-400,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: floating point `0.0`, expected a string)", 1, 32},
      {R"({"functions":{"f":{"name":-1e-400,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: floating point `-0.0`, expected a string)", 1, 33},
      {R"({"functions":{"f":{"name":18446744073709551615,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: integer `18446744073709551615`, expected a string)", 1, 46},
      {R"({"functions":{"f":{"name":18446744073709551616,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: floating point `1.8446744073709552e+19`, expected a string)", 1, 46},
      {R"({"functions":{"f":{"name":-9223372036854775808,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: integer `-9223372036854775808`, expected a string)", 1, 46},
      {R"({"functions":{"f":{"name":-9223372036854775809,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: floating point `-9.223372036854776e+18`, expected a string)", 1, 46},
      {R"({"functions":{"f":{"name":1E2,"params":[],"returns":[],"ops":[]}}})",
       R"(invalid type: floating point `100.0`, expected a string)", 1, 29},
      {R"({"functions":{"f":{"name":nulL,"params":[],"returns":[],"ops":[]}}})",
       R"(expected ident)", 1, 30},
      {R"({"functions":{"f":{"name":+1,"params":[],"returns":[],"ops":[]}}})",
       R"(expected value)", 1, 27},
  });
  // Digits beyond the largest double, with or without an exponent, fail at
  // the number's last byte.
  const std::string prefix = R"({"functions":{"f":{"name":)";
  // 401 digits with no exponent: the value is above the largest double, so it is out of range.
  const std::string huge = "1" + std::string(400, '0');
  // The mantissa alone would underflow, but the enormous exponent pushes the value past the
  // largest double, so the result is still out of range rather than zero.
  const std::string tiny_then_huge = "0." + std::string(400, '0') + "1e100000000000000000000";
  // 1 followed by 400 zeros, times 1e-800, is 1e-400. It rounds to 0.0 without error, so the name
  // then fails its type check at the number's last byte.
  const std::string tiny = "1" + std::string(400, '0') + "e-800";
  // Each column is prefix.size() + number.size(): the number starts at prefix.size() + 1, so this
  // sum is its last byte.
  expect_errors({
      {prefix + huge + "}}}", "number out of range", 1, static_cast<int>(prefix.size() + huge.size())},
      {prefix + tiny_then_huge + "}}}", "number out of range", 1,
       static_cast<int>(prefix.size() + tiny_then_huge.size())},
      {prefix + tiny + "}}}", "invalid type: floating point `0.0`, expected a string", 1,
       static_cast<int>(prefix.size() + tiny.size())},
  });
}

// Columns count bytes, not characters. In the first row the key's two-byte character occupies
// columns 16 and 17, its closing quote 18, the colon 19 and 5 sits at 20. After the line feed in
// the second row the same bytes fall at 2–3, putting 5 at column 6.
TEST(JsonReadErrors, ColumnsCountBytes) {
  expect_errors({
      {"{\"functions\":{\"\xc3\xa9\":5}}", "invalid type: integer `5`, expected struct Function", 1, 20},
      {"{\"functions\":{\n\"\xc3\xa9\":5}}", "invalid type: integer `5`, expected struct Function", 2, 6},
      {"{\"functions\":{}\r\n,\"x\":\t[\n\n  tru]}", "expected ident", 4, 6},
  });
}

// A Dim accepts only an integer that fits i64, or a string; every other form fails the untagged
// match. The shape array opens at column 81, so [4.0] spans 82–85 and fails at 85, the byte after
// the element. In [1, true ,2] the error lands at 90, the comma after the space, which shows that
// the element's trailing whitespace is passed before the check is made.
TEST(JsonReadErrors, Dims) {
  // Out-of-range numbers fail at their last byte (86 for 1e400), before any Dim check: the number
  // is lexed first. Bad syntax inside a rejected element ("tru") is likewise reported as syntax,
  // not as the untagged mismatch.
  expect_errors({
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[4.0]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 85},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[-0]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 84},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[1e2]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 85},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[true]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 86},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[null]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 86},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[[]]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 84},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[{}]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 84},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[9223372036854775808]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 101},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[[1,[2]]]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 89},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[{"a":[1]}]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 91},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[1, true ,2]}}],"returns":[],"ops":[]}}})",
       R"(data did not match any variant of untagged enum Dim)", 1, 90},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[1e400]}}],"returns":[],"ops":[]}}})",
       R"(number out of range)", 1, 86},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[[1e400]]}}],"returns":[],"ops":[]}}})",
       R"(number out of range)", 1, 87},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[[tru]]}}],"returns":[],"ops":[]}}})",
       R"(expected ident)", 1, 86},
      {R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":{}}}],"returns":[],"ops":[]}}})",
       R"(invalid type: map, expected a sequence)", 1, 80},
  });
}

// An Atom is an integer, a float or a string. null, booleans, arrays and objects fail the untagged
// match. In [null, 1] the failure comes at the comma after null, before 1 is read.
TEST(JsonReadErrors, Atoms) {
  expect_errors({
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[null]}]}}})",
       R"(data did not match any variant of untagged enum Atom)", 1, 121},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[true]}]}}})",
       R"(data did not match any variant of untagged enum Atom)", 1, 121},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[[1]]}]}}})",
       R"(data did not match any variant of untagged enum Atom)", 1, 120},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[{}]}]}}})",
       R"(data did not match any variant of untagged enum Atom)", 1, 119},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[null, 1]}]}}})",
       R"(data did not match any variant of untagged enum Atom)", 1, 122},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[1e400]}]}}})",
       R"(number out of range)", 1, 121},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":"x"}]}}})",
       R"(invalid type: string "x", expected a sequence)", 1, 118},
  });
}

// Axis values must fit i64. 2^63 is read as an unsigned integer and refused as an invalid value,
// not as an invalid type. -0 counts as a float here, as it does for names.
TEST(JsonReadErrors, Axes) {
  expect_errors({
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","axes":{"i":9223372036854775808},"outputs":[],"output_types":[],"args":[]}]}}})",
       R"(invalid value: integer `9223372036854775808`, expected i64)", 1, 108},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","axes":{"i":-0},"outputs":[],"output_types":[],"args":[]}]}}})",
       R"(invalid type: floating point `-0.0`, expected i64)", 1, 91},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","axes":{"i":"n"},"outputs":[],"output_types":[],"args":[]}]}}})",
       R"(invalid type: string "n", expected i64)", 1, 92},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","axes":{"i":null},"outputs":[],"output_types":[],"args":[]}]}}})",
       R"(invalid type: null, expected i64)", 1, 93},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","axes":{"i":[2]},"outputs":[],"output_types":[],"args":[]}]}}})",
       R"(invalid type: sequence, expected i64)", 1, 89},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","axes":{"i":1,},"outputs":[],"output_types":[],"args":[]}]}}})",
       R"(trailing comma)", 1, 92},
  });
}

// Op records as arrays or objects. Arrays shorter than 16 elements fail on their length and an
// 18th element is trailing characters (OpArrayForm shows that 16 and 17 are read). In object form,
// every member is typed whatever the kind says: "map" with a string "lower" fails as f64, and
// "iota" with a string "value" fails as a literal.
TEST(JsonReadErrors, OpRecords) {
  // Required members are checked at the object's end before the kind is looked up, so
  // {"kind":"nope","args":[]} reports the missing outputs, not the unknown kind. Literal strings
  // are limited to the forms listed in the message, so "Inf" is refused as unexpected.
  expect_errors({
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":["x"]}}})",
       R"(invalid type: string "x", expected struct OpRaw)", 1, 65},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[5]}}})",
       R"(invalid type: integer `5`, expected struct OpRaw)", 1, 63},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[[]]}}})",
       R"(invalid length 0, expected struct OpRaw with 17 elements)", 1, 64},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[["iota"]]}}})",
       R"(invalid length 13, expected struct OpRaw with 17 elements)", 1, 70},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[["iota","p","f","r",{},null,null,null,"t",null,"v","i",null]]}}})",
       R"(invalid length 13, expected struct OpRaw with 17 elements)", 1, 122},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[["iota","p","f","r",{},null,null,null,"t",null,"v","i",null,[]]]}}})",
       R"(invalid length 14, expected struct OpRaw with 17 elements)", 1, 125},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[["iota","p","f","r",{},null,null,null,"t",null,"v","i",null,[],[]]]}}})",
       R"(invalid length 15, expected struct OpRaw with 17 elements)", 1, 128},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[["iota","p","f","r",{},null,null,null,"t",null,"v","i",null,[],[],[],[],0]]}}})",
       R"(trailing characters)", 1, 135},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{}]}}})",
       R"(missing field `kind`)", 1, 64},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota"}]}}})",
       R"(missing field `outputs`)", 1, 77},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"nope","args":[]}]}}})",
       R"(missing field `outputs`)", 1, 87},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[]}]}}})",
       R"(missing field `output_types`)", 1, 90},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[]}]}}})",
       R"(missing field `args`)", 1, 108},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":null,"value" :null}]}}})",
       R"(duplicate field `value`)", 1, 101},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":5}]}}})",
       R"(invalid type: integer `5`, expected a string)", 1, 71},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","pattern":null}]}}})",
       R"(invalid type: null, expected a string)", 1, 91},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"random","lower":"1"}]}}})",
       R"(invalid type: string "1", expected f64)", 1, 90},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"random","lower":true}]}}})",
       R"(invalid type: boolean `true`, expected f64)", 1, 91},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","axes":[]}]}}})",
       R"(invalid type: sequence, expected a map)", 1, 84},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view","outputs":"y"}]}}})",
       R"(invalid type: string "y", expected a sequence)", 1, 90},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":"Inf"}]}}})",
       R"(unexpected string: Inf)", 1, 93},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":true}]}}})",
       R"(invalid type: boolean `true`, expected integer, float, "inf"/"-inf", or array)", 1, 92},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":[1, null]}]}}})",
       R"(invalid type: null, expected integer, float, "inf"/"-inf", or array)", 1, 96},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":{}}]}}})",
       R"(invalid type: map, expected integer, float, "inf"/"-inf", or array)", 1, 90},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":{ "a": 1}}]}}})",
       R"(invalid type: map, expected integer, float, "inf"/"-inf", or array)", 1, 90},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":[[1], {"a": 1}]}]}}})",
       R"(invalid type: map, expected integer, float, "inf"/"-inf", or array)", 1, 95},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":nul}]}}})",
       R"(expected ident)", 1, 92},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"View","outputs":[],"output_types":[],"args":[]}]}}})",
       R"(unknown op kind: View)", 1, 119},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"view ","outputs":[],"output_types":[],"args":[]} , {"kind":"iota"}]}}})",
       R"(unknown op kind: view )", 1, 122},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"map","lower":"x","outputs":[],"output_types":[],"args":[]}]}}})",
       R"(invalid type: string "x", expected f64)", 1, 87},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","value":"x","outputs":[],"output_types":[],"args":[]}]}}})",
       R"(unexpected string: x)", 1, 88},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[nulx],"args":[]}]}}})",
       R"(expected ident)", 1, 110},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[5],"args":[]}]}}})",
       R"(invalid type: integer `5`, expected struct TensorType)", 1, 107},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"extend":7}]}}})",
       R"(invalid type: integer `7`, expected a string)", 1, 128},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"loop","count":[1,]}]}}})",
       R"(trailing comma)", 1, 89},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":[1,]}]}}})",
       R"(trailing comma)", 1, 129},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":{"a":1,}}]}}})",
       R"(trailing comma)", 1, 133},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":{"a" 1}}]}}})",
       R"(expected `:`)", 1, 131},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":{1:1}}]}}})",
       R"(key must be a string)", 1, 127},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":[1 2]}]}}})",
       R"(expected `,` or `]`)", 1, 129},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":{"a":1 "b":2}}]}}})",
       R"(expected `,` or `}`)", 1, 133},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":[01]}]}}})",
       R"(invalid number)", 1, 128},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":"\x"}]}}})",
       R"(invalid escape)", 1, 128},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"iota","outputs":[],"output_types":[],"args":[],"note":[tru]}]}}})",
       R"(expected ident)", 1, 130},
      {R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[{"kind":"literal","value":nu)",
       R"(EOF while parsing a value)", 1, 90},
  });
}

// Failures raised while converting a record into an Op are not wrapped by unwrap_message, unlike
// read errors. A loop count must be a non-negative integer that fits u64: -1, -0, 2.5, 3.0, 1e2
// and 2^64 all end with the Option unwrap text.
TEST(OpConversion, FailuresEndTheCallWithTheirOwnMessage) {
  // Every case shares the same valid outputs, types and args, so only the kind's own members can
  // cause the failure.
  const std::string tail = R"(,"outputs":["y"],"output_types":[null],"args":[])";
  struct Case {
    std::string op;
    std::string message;
  } cases[] = {
      {R"({"kind":"random")" + tail + "}", "random requires 'lower' field"},
      {R"({"kind":"random","lower":null)" + tail + "}", "random requires 'lower' field"},
      {R"({"kind":"random","upper":1)" + tail + "}", "random requires 'lower' field"},
      {R"({"kind":"random","lower":0)" + tail + "}", "random requires 'upper' field"},
      {R"({"kind":"random","lower":0,"upper":null)" + tail + "}", "random requires 'upper' field"},
      {R"({"kind":"loop","count":-1)" + tail + "}", "called `Option::unwrap()` on a `None` value"},
      {R"({"kind":"loop","count":-0)" + tail + "}", "called `Option::unwrap()` on a `None` value"},
      {R"({"kind":"loop","count":2.5)" + tail + "}", "called `Option::unwrap()` on a `None` value"},
      {R"({"kind":"loop","count":3.0)" + tail + "}", "called `Option::unwrap()` on a `None` value"},
      {R"({"kind":"loop","count":1e2)" + tail + "}", "called `Option::unwrap()` on a `None` value"},
      {R"({"kind":"loop","count":18446744073709551616)" + tail + "}",
       "called `Option::unwrap()` on a `None` value"},
      // Each op is converted before the next element is read.
      {R"({"kind":"random")" + tail + "}, tru", "random requires 'lower' field"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(with_ops(c.op)), c.message) << c.op;
  // An unknown kind ends the reading before a later syntax error is seen.
  EXPECT_EQ(failure_of(kOpsPrefix + R"({"kind":"nope")" + tail + "},\n  x"),
            unwrap_message("unknown op kind: nope", 2, 2));
}

// ---- values -----------------------------------------------------------------

TEST(JsonRead, ModuleForms) {
  // Every form reads to the empty module: object, explicit empty comments, surrounding whitespace,
  // the two-element array, and an unknown member repeated with different values. Duplicates of
  // unknown members are not refused.
  for (std::string_view text : {R"({"functions":{}})", R"({"header_comments":[],"functions":{}})",
                                " \t\r\n{ \"functions\" : { } } \n", R"([[],{}])",
                                R"({"functions":{},"x":1,"x":[{"y":null}]})"}) {
    Module m = read_module_json(text);
    EXPECT_TRUE(m.header_comments.empty() && m.functions.empty()) << text;
  }
  // Array form with one header comment, kept as written.
  const Module commented = read_module_json(R"([["// c"],{}])");
  EXPECT_EQ(strings(commented.header_comments), std::vector<std::string>{"// c"});

  // ctx builds the expected values in a separate context, so the comparison goes by value and not
  // by pointer.
  Context ctx;
  Function expected{"f", {}, ctx.list({Param{"x", ctx.type("f32", {Dim::concrete(2)})}}), {}, {}};
  // The same function written four ways: members in any order, a positional array, a mix of the
  // two, and an unknown member nested some thirty levels deep, which is skipped.
  for (std::string_view text : {
           R"({"functions":{"f":{"ops":[],"returns":[],"params":[{"name":"x","ty":{"dtype":"f32","shape":[2]}}],"name":"f"}}})",
           R"({"functions":{"f":["f",[],[["x",["f32",[2]]]],[],[]]}})",
           R"({"functions":{"f":{"name":"f","params":[["x",{"dtype":"f32","shape":[2]}]],"returns":[],"ops":[]}}})",
           R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":["f32",[2]]}],"returns":[],"ops":[],"deep":)"
           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{\"a\":[1,-2.5e-3,\"\\u0000\",true,false,null,{}]}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}}}",
       }) {
    Module m = read_module_json(text);
    const Function* f = m.functions.find("f");
    ASSERT_NE(f, nullptr) << text;
    // Each form must produce exactly the expected function, so extra members leave no trace.
    EXPECT_EQ(*f, expected) << text;
  }
}

// A repeated key replaces the earlier function's value but keeps its first position in the map.
// Keys are independent of the function's own name: key "g" holds name "h".
TEST(JsonRead, FunctionMapKeepsKeysAndOrder) {
  Module m = read_module_json(
      R"({"functions":{"a":{"name":"a","params":[],"returns":[],"ops":[]},)"
      R"("g":{"name":"h","params":[],"returns":[],"ops":[]},)"
      R"("a":{"name":"second","params":[],"returns":[],"ops":[]}}})");
  // Two entries, not three, because the second "a" overwrote the first.
  ASSERT_EQ(m.functions.size(), 2u);
  EXPECT_EQ(m.functions.at_position(0).first, "a");
  EXPECT_EQ(m.functions.at_position(0).second.name, "second");
  EXPECT_EQ(m.functions.at_position(1).first, "g");
  EXPECT_EQ(m.functions.at_position(1).second.name, "h");
}

TEST(JsonRead, Strings) {
  struct Case {
    std::string json;  // a JSON string, quotes included
    std::string text;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("na\u006de")", "name"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u00e9\u4e2d\uD83D\uDE00")", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f"},
      {R"("a\nb\u0041c")", "a\nbAc"},
  };
  for (const Case& c : cases) {
    // Each JSON string is read as the only header comment, so its decoded bytes can be compared
    // directly.
    Module m = read_module_json(R"({"header_comments":[)" + c.json + R"(],"functions":{}})");
    ASSERT_EQ(m.header_comments.size(), 1u);
    EXPECT_EQ(m.header_comments[0], c.text) << c.json;
  }
  // A key written with escapes is the member it spells.
  EXPECT_EQ(read_module_json(R"({"\u0066unctions":{}})"), Module{});
  const Module named = read_module_json(with_shape(R"(["na\u006de"])"));
  Context ctx;
  EXPECT_EQ(named.functions.find("f")->params[0].ty->shape, ctx.list({Dim::named("name")}));
}

// Bytes that are not valid UTF-8 include lone continuation and lead bytes, overlong forms, encoded
// surrogates, code points above the Unicode range, five-byte forms and 0xff.
TEST(JsonRead, MalformedUtf8IsRefused) {
  // Callers pass Python text, which is always UTF-8; other bytes inside a
  // string are refused after its closing quote rather than stored.
  for (std::string bytes : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xe0\x80\xaf", "\xf8\x88\x80\x80\x80", "\xff"}) {
    const std::string text = "{\"functions\":{},\"header_comments\":[\"a" + bytes + "b\"]}";
    // text ends with b"]}, so size() - 2 is the 1-based column of the string's closing quote. The
    // check runs there, once the whole string has been read.
    const int column = static_cast<int>(text.size()) - 2;
    // In the following invalid-escape case the \xff byte sits at 16, the backslash at 17 and the q
    // at 18, so the escape error at 18 is reported before the UTF-8 check could run at the closing
    // quote.
    EXPECT_EQ(failure_of(text), unwrap_message("invalid unicode code point", 1, column)) << text;
  }
  // A later syntax error in the same string comes first.
  EXPECT_EQ(failure_of("{\"functions\":{\"\xff\\q\":1}}"), unwrap_message("invalid escape", 1, 18));
}

// The argument column is that of the value's last byte when a number is out of range, and that of
// the closing quote for a bad string. The args array opens at 116, so 1e400 spans 117–121, and the
// three-byte "\xff" ends at 119.
TEST(JsonRead, SkippedValuesAreCheckedForSyntaxOnly) {
  // A value under an unknown member is checked for its syntax alone; the
  // same value as an argument is read whole: numbers converted, strings
  // decoded and refused when they are not UTF-8.
  struct Case {
    // Raw JSON placed both as an unknown member's value and as an argument.
    std::string value;
    std::string description;  // of the argument
    int column;
  } cases[] = {
      {"1e400", "number out of range", 121},
      {"\"\xff\"", "invalid unicode code point", 119},
      {"[1e400]", "number out of range", 122},
      {"{\"\xff\":1}", "invalid unicode code point", 120},
      {"[[{\"a\":\"\xc3\"}]]", "invalid unicode code point", 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Under the unknown member "x" the same bytes read without error and leave the module empty.
    EXPECT_EQ(read_module_json(R"({"functions":{},"x":)" + c.value + "}"), Module{});
    EXPECT_EQ(failure_of(with_ops(R"({"kind":"iota","outputs":[],"output_types":[],"args":[)" + c.value + "]}")),
              unwrap_message(c.description, 1, c.column));
  }
}

// Every text of the module is its own: the input may go once it is read.
TEST(JsonRead, ModuleOwnsItsTexts) {
  // Covers escaped keys and texts, named and concrete dims, axes with an escaped key, repeated
  // types, null extend-less cache fields and loop names, so that every kind of text the module
  // holds is tested.
  auto text = std::make_unique<std::string>(
      R"({"header_comments":["// h"],"functions":{"f\u00e9":{"name":"f","comments":["// c"],)"
      R"("params":[{"name":"x","ty":{"dtype":"f32","shape":["n",2]}}],"returns":[],"ops":[)"
      R"({"kind":"view","pattern":"a b -> b a","axes":{"a":2,"b\"":3},"outputs":["y"],)"
      R"("output_types":[{"dtype":"f\u0033\u0032","shape":["n",2]},{"dtype":"*","shape":["m"]}],)"
      R"("args":["x","s\n"]},{"kind":"cache","var":"v","init":"i","extend":"e","outputs":[],)"
      R"("output_types":[],"args":[]},{"kind":"loop","target":"t","count":"k","outputs":[],)"
      R"("output_types":[],"args":[]}]}}})");
  const Module m = read_module_json(*text);
  // Written while the input still exists, as the baseline for the later comparison.
  const std::string written = write_module_json(m);
  // The input is overwritten before it is freed, so any text still pointing into it would show '#'
  // in the output instead of silently matching.
  text->assign(text->size(), '#');
  text.reset();
  EXPECT_EQ(write_module_json(m),
            R"({"header_comments":["// h"],"functions":{"fé":{"name":"f","comments":["// c"],)"
            R"("params":[{"name":"x","ty":{"dtype":"f32","shape":["n",2]}}],"returns":[],"ops":[)"
            R"({"kind":"view","pattern":"a b -> b a","axes":{"a":2,"b\"":3},"outputs":["y"],)"
            R"("output_types":[{"dtype":"f32","shape":["n",2]},{"dtype":"*","shape":["m"]}],)"
            R"("args":["x","s\n"]},{"kind":"cache","var":"v","init":"i","extend":"e","outputs":[],)"
            R"("output_types":[],"args":[]},{"kind":"loop","target":"t","count":"k","outputs":[],)"
            R"("output_types":[],"args":[]}]}}})");
  EXPECT_EQ(write_module_json(m), written);
}

// Types are interned: equal types read anywhere are one type of the module,
// whatever their JSON text; types whose texts differ a little stay apart.
TEST(JsonRead, EqualTypesAreOneType) {
  // Every type here is f32 of shape [2] except three, in spellings that differ by form, member
  // order, escapes and whitespace.
  const std::string f32_2 = R"({"dtype":"f32","shape":[2]})";
  const Module m = read_module_json(
      R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":)" + f32_2 +
      R"(},{"name":"y","ty":["f32",[2]]}],"returns":[{"name":"z","ty":{"shape":[2],"dtype":"f\u0033\u0032"}}],"ops":[)"
      R"({"kind":"iota","outputs":[],"output_types":[)" + f32_2 + "," + f32_2 +
      R"(,{"dtype":"f32","shape":[2,3]},{"dtype":"f32","shape":[2] },{"dtype":"f32","shape":[3]},)" + f32_2 +
      R"(,{"dtype":"f32","shape":[2,"n"]}],"args":[]}]}}})");
  const Function& f = *m.functions.find("f");
  // Interning is checked by address: params, returns and output types that are equal by value must
  // share one pointer.
  const TensorType* one = f.params[0].ty.get();
  EXPECT_EQ(f.params[1].ty.get(), one);
  EXPECT_EQ(f.returns[0].ty.get(), one);
  const OutputTypes& types = f.ops[0].output_types;
  ASSERT_EQ(types.size(), 7u);
  // Indices 0, 1, 3 and 5 are the f32 [2] spellings, including the one with a space before its
  // closing brace. Indices 2, 4 and 6 differ by shape and must be different types.
  for (std::size_t i : {0, 1, 3, 5}) EXPECT_EQ(types[i].get(), one) << i;
  Context ctx;
  EXPECT_EQ(types[2], ctx.type("f32", {Dim::concrete(2), Dim::concrete(3)}));
  EXPECT_EQ(types[4], ctx.type("f32", {Dim::concrete(3)}));
  EXPECT_EQ(types[6], ctx.type("f32", {Dim::concrete(2), Dim::named("n")}));
  // The interned type still equals a freshly built f32 [2] by value.
  EXPECT_EQ(*one, *ctx.type("f32", {Dim::concrete(2)}));
}

// A type record read before is not read again, but where the same text would
// fail it still fails the same way.
TEST(JsonRead, RepeatedTypeTextsFailAlike) {
  // head ends just after one complete type and its comma, so each row repeats a type text that was
  // already read once.
  const std::string ty = R"({"dtype":"f32","shape":[2]})";
  const std::string head = kOpsPrefix + R"({"kind":"iota","outputs":[],"output_types":[)" + ty + ",";
  // The rows fail in three ways. Input ends after the repeated type: EOF in the list at its last
  // byte. A duplicate "shape": head + 34 is the closing quote of the second "shape" key, since
  // {"dtype":"f32","shape":[2],"shape" is 34 bytes. A repeated type missing its brace: EOF in the
  // object.
  expect_errors({
      {head + ty, "EOF while parsing a list", 1, static_cast<int>(head.size() + ty.size())},
      {head + R"({"dtype":"f32","shape":[2],"shape":[2]}],"args":[]}]}}})", "duplicate field `shape`", 1,
       static_cast<int>(head.size() + 34)},
      {head + ty.substr(0, ty.size() - 1), "EOF while parsing an object", 1,
       static_cast<int>(head.size() + ty.size() - 1)},
  });
}

TEST(JsonRead, DimsAtomsAxes) {
  // Concrete dims may be negative, zero or either i64 extreme, and a named dim may be empty.
  Module m = read_module_json(with_shape(R"([4,"n",-1,-9223372036854775808,9223372036854775807,"",0])"));
  Context ctx;
  EXPECT_EQ(m.functions.find("f")->params[0].ty->shape,
            (ctx.list({Dim::concrete(4), Dim::named("n"), Dim::concrete(-1),
                              Dim::concrete(kMin64), Dim::concrete(kMax64), Dim::named(""),
                              Dim::concrete(0)})));

  // Atoms keep the integer/float split of the text. 1.0 and -0 are floats. Integers beyond i64 in
  // either direction become floats rather than wrapping, "inf" stays a string, and 1e-400
  // underflows to +0.0.
  Op op = read_one_op(
      R"({"kind":"iota","outputs":[],"output_types":[],)"
      R"("args":[1,1.0,"x",-0,9223372036854775808,"inf",18446744073709551615,-9223372036854775809,5e-324,1e-400,-7]})");
  ASSERT_EQ(op.args.size(), 11u);
  EXPECT_EQ(op.args[0], Atom::integer(1));
  EXPECT_EQ(op.args[1], Atom::real(1.0));
  EXPECT_EQ(op.args[2], Atom::str("x"));
  ASSERT_TRUE(op.args[3].is_float());
  // -0 must stay a float with its sign bit set; == alone would also accept +0.0.
  EXPECT_TRUE(op.args[3].as_float() == 0 && std::signbit(op.args[3].as_float()));
  // 2^63 overflows i64 but fits u64, and as an atom it becomes the float 2^63.
  EXPECT_EQ(op.args[4], Atom::real(9223372036854775808.0));
  EXPECT_EQ(op.args[5], Atom::str("inf"));
  // u64 max becomes a double and rounds up to exactly 2^64.
  EXPECT_EQ(op.args[6], Atom::real(18446744073709551616.0));
  EXPECT_EQ(op.args[7], Atom::real(-9223372036854775808.0));
  EXPECT_EQ(op.args[8], Atom::real(std::numeric_limits<double>::denorm_min()));
  ASSERT_TRUE(op.args[9].is_float());
  EXPECT_TRUE(op.args[9].as_float() == 0 && !std::signbit(op.args[9].as_float()));
  EXPECT_EQ(op.args[10], Atom::integer(-7));

  // A repeated axis key replaces its value in place: "i" keeps position 0 with the later value 5.
  // An empty key is allowed and holds the i64 minimum.
  op = read_one_op(
      R"({"kind":"view","axes":{"i":2,"j":-3,"i":5,"":-9223372036854775808},"outputs":[],"output_types":[],"args":[]})");
  const auto& axes = std::get<View>(op.kind()).axes;
  ASSERT_EQ(axes.size(), 3u);
  EXPECT_EQ(axes[0], (Axis{"i", 5}));
  EXPECT_EQ(axes[1], (Axis{"j", -3}));
  EXPECT_EQ(axes[2], (Axis{"", kMin64}));
}

// Values are compared bit for bit with bit_cast, which tells -0.0 from 0.0 and exposes any one-ulp
// rounding difference that == would also catch but make harder to read.
TEST(JsonRead, FloatsAreCorrectlyRounded) {
  struct Case {
    std::string text;
    double value;
  } cases[] = {
      {"0.1", 0.1},
      {"1e300", 1e300},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},  // just above half
      {"9007199254740993", 9007199254740992.0},  // unsigned, exact in the class, then rounded
      {"0.30000000000000004", 0.30000000000000004},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1E+2", 100.0},
      {"-0.0", -0.0},
  };
  // Each text is read as a random op's lower bound, a member typed f64, so integers and floats
  // both arrive as doubles.
  for (const Case& c : cases) {
    Op op = read_one_op(R"({"kind":"random","lower":)" + c.text +
                        R"(,"upper":0,"outputs":[],"output_types":[],"args":[]})");
    const double lower = std::get<Random>(op.kind()).lower;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(lower), std::bit_cast<std::uint64_t>(c.value)) << c.text;
  }
}

// common gives two outputs, a null type plus an f32 scalar type, one string argument and a
// comment, so each case checks the kind's members and the shared parts together.
TEST(JsonRead, OpsByKind) {
  const std::string common = R"("outputs":["y","z"],"output_types":[null,{"dtype":"f32","shape":[]}],"args":["x"])";
  // The fewest members an op can have; every optional part is empty.
  const Op smallest = read_one_op(R"({"kind":"iota","outputs":[],"output_types":[],"args":[]})");
  Context expected;
  EXPECT_EQ(smallest, (Op{expected.head(Iota{}), {}, {}, {}}));
  // Member order does not matter: kind may come last.
  EXPECT_EQ(read_one_op(R"({"outputs":[],"output_types":[],"args":[],"kind":"iota"})"), smallest);

  struct Case {
    std::string members;
    // Members the kind does not use are ignored, including repeated unknown ones such as "note" in
    // the map case. Missing strings default to empty, a missing or null literal value becomes
    // integer 0, and a cache's extend separates null (no value) from "" (an empty text).
    OpKind kind;
  } cases[] = {
      {R"("kind":"view","pattern":"a b -> b a","axes":{"a":2})", View{"a b -> b a", {}}},
      {R"("kind":"view")", View{}},
      {R"("kind":"map","function":"relu")", Map{"relu"}},
      {R"("kind":"map","pattern":"a -> b","lower":1,"note":[1,{"a":null}],"note":2)", Map{""}},
      {R"("kind":"fold","pattern":"a b -> a","reduction":"sum")", Fold{"a b -> a", "sum"}},
      {R"("kind":"tile","pattern":"a -> a b")", Tile{"a -> a b", {}}},
      {R"("kind":"read","pattern":"p")", Read{"p"}},
      {R"("kind":"write","pattern":"p","reduction":"add")", Write{"p", "add"}},
      {R"("kind":"contract","pattern":"a b, b c -> a c")", Contract{"a b, b c -> a c"}},
      {R"("kind":"literal")", Literal{LiteralValue::integer(0)}},
      {R"("kind":"literal","value":null)", Literal{LiteralValue::integer(0)}},
      {R"("kind":"random","lower":0,"upper":1)", Random{0.0, 1.0}},
      {R"("kind":"random","lower":5,"upper":-1.5)", Random{5.0, -1.5}},
      {R"("kind":"call","target":"g")", Call{"g"}},
      {R"("kind":"call")", Call{""}},
      {R"("kind":"loop","target":"body","count":7)", Loop{"body", LoopCount::concrete(7)}},
      {R"("kind":"cache","var":"kv","init":"i")", Cache{"kv", "i", std::nullopt}},
      {R"("kind":"cache","var":"kv","init":"i","extend":null)", Cache{"kv", "i", std::nullopt}},
      {R"("kind":"cache","var":"kv","init":"i","extend":"")", Cache{"kv", "i", Text()}},
      {R"("kind":"cache","var":"kv","init":"i","extend":"e")", Cache{"kv", "i", Text("e")}},
  };
  Context ctx;
  AxesBuilder axes;
  axes.insert("a", 2);
  // The first case's axes need a context to be built, so they are filled in here, after the table,
  // with the one axis a=2.
  std::get<View>(cases[0].kind).axes = ctx.axes(axes);
  for (const Case& c : cases) {
    const Op op = read_one_op("{" + c.members + "," + common + R"(,"comments":["// c"]})");
    EXPECT_EQ(op.kind(), c.kind) << c.members;
    EXPECT_EQ(strings(op.outputs), (std::vector<std::string>{"y", "z"}));
    // A null in output_types reads as an empty TypeRef, while the object reads as an interned
    // type.
    EXPECT_EQ(op.output_types,
              (ctx.list<TypeRef>({TypeRef(), ctx.type("f32", {})})));
    EXPECT_EQ(op.args, ctx.list({Atom::str("x")}));
    EXPECT_EQ(strings(op.comments()), std::vector<std::string>{"// c"});
  }
}

// Literal integers follow a different rule from atoms. Values between 2^63 and u64 max wrap into
// i64, so 2^63 gives kMin64 and u64 max gives -1. Only numbers beyond u64, or below the i64
// minimum, become reals. The strings "inf" and "-inf" become the infinities.
TEST(JsonRead, LiteralValues) {
  using L = LiteralValue;
  Context ctx;
  // Builds a list literal in ctx so that expected lists compare by value with the read ones.
  const auto lst = [&](std::initializer_list<L> items) { return L::list(ctx.list(items)); };
  struct Case {
    std::string json;
    L value;
  } cases[] = {
      {"[]", lst({})},
      {R"([1, [2.5, "inf"]])", lst({L::integer(1), lst({L::real(2.5), L::real(kInf)})})},
      {R"("-inf")", L::real(-kInf)},
      {"1.0", L::real(1.0)},
      {"1e2", L::real(100.0)},
      {"9223372036854775807", L::integer(kMax64)},
      {"9223372036854775808", L::integer(kMin64)},
      {"18446744073709551615", L::integer(-1)},
      {"-9223372036854775808", L::integer(kMin64)},
      {"-9223372036854775809", L::real(-9223372036854775808.0)},
      {"18446744073709551616", L::real(18446744073709551616.0)},
      {"[[[]],[-3]]", lst({lst({lst({})}), lst({L::integer(-3)})})},
  };
  for (const Case& c : cases) {
    const Op op = read_one_op(R"({"kind":"literal","value":)" + c.json +
                              R"(,"outputs":[],"output_types":[],"args":[]})");
    EXPECT_EQ(std::get<Literal>(op.kind()).value, c.value) << c.json;
  }
  // Reads a single literal and returns its value, for the cases that an equality check cannot
  // express.
  const auto value_of = [](std::string_view json) {
    return std::get<Literal>(read_one_op(R"({"kind":"literal","value":)" + std::string(json) +
                                         R"(,"outputs":[],"output_types":[],"args":[]})")
                                 .kind())
        .value;
  };
  // "nan" reads as NaN. NaN is unequal to itself, so it is checked with isnan rather than placed
  // in the table.
  EXPECT_TRUE(std::isnan(value_of(R"("nan")").as_float()));
  // A bare -0 is a real with its sign bit set, not the integer 0.
  EXPECT_TRUE(std::signbit(value_of("-0").as_float()));
  // Spelling is exact: other case, a sign, another word or a trailing space all fail.
  for (std::string_view word : {"Inf", "+inf", "NaN", "infinity", "-nan", "inf "}) {
    const std::string op = R"({"kind":"literal","value":")" + std::string(word) + R"("})";
    // op ends with the word's closing quote then }, so kOpsPrefix.size() + op.size() - 1 is the
    // column of that quote, where the string is rejected.
    EXPECT_EQ(failure_of(with_ops(op)),
              unwrap_message("unexpected string: " + std::string(word), 1,
                             static_cast<int>(kOpsPrefix.size() + op.size() - 1)));
  }
}

// A number count must fit u64. A string gives a named count, and every other JSON form, including
// null, true, arrays and objects, falls back to the empty name instead of failing.
TEST(JsonRead, LoopCounts) {
  struct Case {
    std::string json;
    LoopCount count;
  } cases[] = {
      {"0", LoopCount::concrete(0)},
      {"18446744073709551615", LoopCount::concrete(kMaxU64)},
      {R"("n")", LoopCount::named("n")},
      {R"("")", LoopCount::named("")},
      {"null", LoopCount::named("")},
      {"true", LoopCount::named("")},
      {"[]", LoopCount::named("")},
      {R"({"a":[1,{"b":2}],"a":3})", LoopCount::named("")},
  };
  for (const Case& c : cases) {
    const Op op = read_one_op(R"({"kind":"loop","target":"b","count":)" + c.json +
                              R"(,"outputs":[],"output_types":[],"args":[]})");
    EXPECT_EQ(std::get<Loop>(op.kind()).count, c.count) << c.json;
  }
  // With neither target nor count, the loop gets an empty target and the empty named count.
  EXPECT_EQ(std::get<Loop>(read_one_op(R"({"kind":"loop","outputs":[],"output_types":[],"args":[]})").kind()),
            (Loop{"", LoopCount::named("")}));
}

// Positional op arrays. The cases show target at index 8, count at 9, cache var, init and extend
// at 10–12, then outputs, output types, args and comments at 13–16. The 17th element, comments,
// may be left out. Strings at positions the kind does not use, such as "2" at index 9 for cache,
// are ignored.
TEST(JsonRead, OpArrayForm) {
  const std::string sixteen =
      R"(["iota", "p", "f", "r", {}, null, null, null, "t", null, "v", "i", null, [], [], [])";
  Context ctx;
  // Sixteen elements, and the same with an explicit empty comment list, read to the smallest iota
  // op.
  EXPECT_EQ(read_one_op(sixteen + "]"), (Op{ctx.head(Iota{}), {}, {}, {}}));
  EXPECT_EQ(read_one_op(sixteen + ", []]"), (Op{ctx.head(Iota{}), {}, {}, {}}));
  EXPECT_EQ(read_one_op(R"(["cache","","","",{},null,null,null,"","2","v","i","e",["y"],[null],[1],["// c"]])"),
            make_op(ctx, Cache{"v", "i", Text("e")}, {"y"}, {TypeRef()}, {Atom::integer(1)}, {"// c"}));
  EXPECT_EQ(read_one_op(R"(["loop","","","",{},null,null,null,"b","n","","",null,[],[],[]])").kind(),
            OpKind(Loop{"b", LoopCount::named("n")}));
}

// ---- nesting ----------------------------------------------------------------

TEST(JsonReadNesting, BudgetOf128Containers) {
  // A dimension stands inside seven containers: 120 arrays around it are read
  // (and then fail as a dimension), 121 are one too many.
  EXPECT_EQ(failure_of(with_shape("[" + repeat("[", 120) + repeat("]", 120) + "]")),
            unwrap_message("data did not match any variant of untagged enum Dim", 1,
                           static_cast<int>(kShapePrefix.size() + 242)));
  // The shape sits inside seven containers: module, functions map, function, params, param, type
  // and the shape array. Nesting 120 more gives 127 containers, which are read, and the dim then
  // fails at prefix + 242, the shape's closing bracket. Nesting 121 hits the limit at prefix +
  // 122, the bracket that would open the 128th container.
  EXPECT_EQ(failure_of(with_shape("[" + repeat("[", 121) + repeat("]", 121) + "]")),
            unwrap_message("recursion limit exceeded", 1, static_cast<int>(kShapePrefix.size() + 122)));

  // A literal value stands inside five: 122 nested lists make 127 containers.
  const auto literal = [](std::size_t depth) {
    // The literal value sits inside five containers: module, functions map, function, ops array
    // and op object.
    return with_ops(R"({"kind":"literal","outputs":[],"output_types":[],"args":[],"value":)" +
                    repeat("[", depth) + repeat("]", depth) + "}");
  };
  // 122 nested lists plus those five make 127 containers, which is still allowed.
  Module m = read_module_json(literal(122));
  const LiteralValue* v = &std::get<Literal>(m.functions.find("f")->ops[0].kind()).value;
  int depth = 0;
  // Steps down through first elements until the innermost empty list is reached. 122 lists give
  // 121 steps.
  for (; v->is_list() && !v->as_list().empty(); v = &v->as_list()[0]) ++depth;
  EXPECT_EQ(depth, 121);
  // literal(0) ends with the colon, the empty value and the five closing bytes }]}}}, so size() -
  // 5 is the colon's column and the value's first bracket is at value_at + 1.
  const std::size_t value_at = literal(0).size() - 5;
  // The 123rd bracket, at value_at + 123, would open the 128th container.
  EXPECT_EQ(failure_of(literal(123)),
            unwrap_message("recursion limit exceeded", 1, static_cast<int>(value_at + 123)));
  // The budget holds however deep the text goes.
  EXPECT_EQ(failure_of(literal(1000000)),
            unwrap_message("recursion limit exceeded", 1, static_cast<int>(value_at + 123)));
  // Containers left give their unit back: siblings do not add up.
  EXPECT_NO_THROW(read_module_json(with_ops(R"({"kind":"literal","outputs":[],"output_types":[],"args":[],"value":[)" +
                                            repeat(repeat("[", 100) + repeat("]", 100) + ",", 50) + "1]}")));
}

// The nesting budget also applies to argument and loop-count values, which the reader buffers
// before inspecting them.
TEST(JsonReadNesting, BufferedValuesTakeTheBudget) {
  // An argument and a loop count are read whole before they are looked at;
  // their arrays count against the budget together with the containers
  // around them, however deep the text goes.
  const std::string untagged = "data did not match any variant of untagged enum Atom";
  // The argument sits inside six containers (the args array included) and the count inside five,
  // so 121 and 122 arrays reach the same total of 127.
  struct Case {
    std::string head;     // the op up to the value
    std::string tail;     // the rest of the op
    std::size_t fits;     // nested arrays still read
    // An argument made of arrays is read within budget but is then no Atom, while a count made of
    // arrays falls back to the empty name and reads fine.
    bool fits_is_error;   // an argument made of arrays is no argument
  } cases[] = {
      {R"({"kind":"iota","outputs":[],"output_types":[],"args":[)", "]}", 121, true},
      {R"({"kind":"loop","outputs":[],"output_types":[],"args":[],"count":)", "}", 122, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const auto text = [&](std::size_t depth) {
      return with_ops(c.head + repeat("[", depth) + repeat("]", depth) + c.tail);
    };
    // Column of the byte just before the value, so the value's first bracket is at value_at + 1.
    const int value_at = static_cast<int>(kOpsPrefix.size() + c.head.size());
    const int fits = static_cast<int>(c.fits);
    // A fitting argument fails after all 2 × fits brackets, at value_at + 2 × fits + 1: the ']'
    // that closes args.
    EXPECT_EQ(failure_of(text(c.fits)),
              c.fits_is_error ? unwrap_message(untagged, 1, value_at + 2 * fits + 1) : "");
    // Both one array too many and a million fail at the same bracket, value_at + fits + 1, so
    // reading stops at the first one over budget.
    for (std::size_t depth : {c.fits + 1, std::size_t{1000000}})
      EXPECT_EQ(failure_of(text(depth)), unwrap_message("recursion limit exceeded", 1, value_at + fits + 1));
  }
}

// Values under unknown members are not counted against the budget: a million nested arrays, or a
// million objects, are read and dropped.
TEST(JsonReadNesting, UnknownMembersAreSkippedAtAnyDepth) {
  const std::size_t n = 1000000;
  EXPECT_EQ(read_module_json(R"({"functions":{},"x":)" + repeat("[", n) + repeat("]", n) + "}"), Module{});
  EXPECT_EQ(read_module_json(R"({"functions":{},"x":)" + repeat(R"({"a":[)", n) + "0" +
                             repeat("]}", n) + "}"),
            Module{});
  // Even unbounded skipping still checks syntax: an unclosed million-deep array ends in EOF at its
  // last byte.
  const std::string open = R"({"functions":{},"x":)" + repeat("[", n);
  EXPECT_EQ(failure_of(open), unwrap_message("EOF while parsing a list", 1, static_cast<int>(open.size())));
  // The trailing comma is reported at the ']' that follows it, the last byte of the text.
  const std::string bad = open + "1,]";
  EXPECT_EQ(failure_of(bad), unwrap_message("trailing comma", 1, static_cast<int>(bad.size())));
}

// ---- writer and reader together ----------------------------------------------

// Modules of every kind and value form, from a fixed seed.
class ModuleGenerator {
 public:
  // The same seed always yields the same sequence of modules, so a failing round trip can be
  // reproduced.
  explicit ModuleGenerator(std::uint64_t seed) : rng_(seed) {}

  // ctx_ is pointed at the new module's own context before anything is built, so every text, list,
  // type and op head drawn during this call lives in the module being returned.
  Module module(bool with_nan) {
    with_nan_ = with_nan;
    Module m;
    ctx_ = &m.ctx();
    if (pick(2)) m.header_comments = texts({"// header", "// " + name()});
    // One to four functions, since pick(4) gives 0–3.
    const int functions = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < functions; ++i) {
      Function f;
      f.name = text(name());
      if (pick(2)) f.comments = texts({"// " + name()});
      std::vector<Param> params;
      for (int k = static_cast<int>(pick(3)); k > 0; --k) params.push_back({text(name()), type()});
      f.params = ctx_->list(params);
      params.clear();
      for (int k = static_cast<int>(pick(3)); k > 0; --k) params.push_back({text(name()), type()});
      f.returns = ctx_->list(params);
      // One op for each tag below kKindCount, so every kind is written and read in each function.
      for (std::size_t kind = 0; kind < kKindCount; ++kind) f.ops.push_back(op(static_cast<OpTag>(kind)));
      // In about one draw of four the map key is a fresh name instead of the function's name,
      // which checks that the two are kept apart.
      const Text key = pick(4) == 0 ? text(name()) : f.name;
      m.functions.insert(key, std::move(f));
    }
    return m;
  }

 private:
  // Uniform enough for test data: the raw 64-bit draw reduced modulo n gives a value in [0, n).
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  Text text(const std::string& s) { return ctx_->text(s); }
  List<Text> texts(std::initializer_list<std::string> items) {
    std::vector<Text> copies;
    for (const std::string& item : items) copies.push_back(text(item));
    return ctx_->list(copies);
  }

  // One to three pieces from sixteen. They include a quote, a backslash, a line feed, a tab, 0x01,
  // 0x7f, the empty string and multi-byte characters, so names need escaping when written and
  // decoding when read.
  std::string name() {
    static const char* const pieces[] = {"x", "w.l0", "param.n", "...", "é", "中", "a\"b", "c\\d",
                                         "\n", "\t", "\x01", "\x7f", "/", "", "😀", "k"};
    std::string s;
    for (int i = static_cast<int>(1 + pick(3)); i > 0; --i) s += pieces[pick(16)];
    return s;
  }

  // Two draws in three take a boundary value; the rest reinterpret a full 64-bit draw, which
  // covers negatives too.
  std::int64_t integer() {
    static const std::int64_t special[] = {0, 1, -1, kMin64, kMax64, 4, 512};
    return pick(3) ? special[pick(7)] : static_cast<std::int64_t>(rng_());
  }

  // Half the draws take a boundary value such as ±0, the smallest subnormal, the smallest normal,
  // the largest double or 0.1 + 0.2. The others reinterpret random bits, redrawing until the value
  // is finite, so infinities and NaN arrive only through literal().
  double real() {
    static const double special[] = {0.0, -0.0, 1.0, 0.5, 1e300, -1e300, 1e-300, 5e-324,
                                     2.2250738585072014e-308, 1e15, 1e16, 1e-5, 1e-6,
                                     std::numeric_limits<double>::max(), 0.1 + 0.2};
    if (pick(2)) return special[pick(15)];
    double x;
    do x = std::bit_cast<double>(rng_());
    while (!std::isfinite(x));
    return x;
  }

  // Below depth 4, six cases allow non-empty lists. At depth 4 pick(5) excludes case 5, so list
  // nesting stops there. NaN appears only when with_nan_ is set; otherwise case 3 draws an
  // ordinary real.
  LiteralValue literal(int depth) {
    switch (pick(depth < 4 ? 6 : 5)) {
      case 0: return LiteralValue::integer(integer());
      case 1: return LiteralValue::real(real());
      case 2: return LiteralValue::real(pick(2) ? kInf : -kInf);
      case 3: return with_nan_ ? LiteralValue::real(std::nan("")) : LiteralValue::real(real());
      case 4: return LiteralValue::list({});
      // Zero to three items, each one level deeper.
      default: {
        std::vector<LiteralValue> items;
        for (int i = static_cast<int>(pick(4)); i > 0; --i) items.push_back(literal(depth + 1));
        return LiteralValue::list(ctx_->list(items));
      }
    }
  }

  // About one dtype in five is "*", and a shape has zero to three dims.
  TypeRef type() {
    const char* dtype = pick(5) ? "f32" : "*";
    std::vector<Dim> shape;
    std::vector<std::string> names;  // keeps the named dims' texts until the type is interned
    // Up to three names are stored, so the reserve of 4 means emplace_back never reallocates, and
    // strings already used by earlier dims stay where they are while later ones are added.
    names.reserve(4);
    for (int i = static_cast<int>(pick(4)); i > 0; --i) {
      if (pick(2)) {
        shape.push_back(Dim::concrete(integer()));
      } else {
        shape.push_back(Dim::named(names.emplace_back(name())));
      }
    }
    return ctx_->type(dtype, shape);
  }

  // Zero to two axes with random keys, which may repeat, and random i64 values.
  Axes axes() {
    AxesBuilder a;
    std::vector<std::string> names;  // keeps the keys until the axes are frozen
    // The same reserve reasoning as in type(): at most two keys, so the keys stay put while the
    // builder holds them.
    names.reserve(3);
    for (int i = static_cast<int>(pick(3)); i > 0; --i) a.insert(names.emplace_back(name()), integer());
    return ctx_->axes(a);
  }

  // Builds the kind from the tag, then outputs, output types, arguments and comments, and finally
  // combines kind and comments into the head through the context.
  Op op(OpTag tag) {
    Op o;
    OpKind kind;
    switch (tag) {
      case OpTag::View: kind = View{text(name()), axes()}; break;
      case OpTag::Map: kind = Map{text(name())}; break;
      case OpTag::Fold: kind = Fold{text(name()), text(name())}; break;
      case OpTag::Tile: kind = Tile{text(name()), axes()}; break;
      case OpTag::Read: kind = Read{text(name())}; break;
      case OpTag::Write: kind = Write{text(name()), text(name())}; break;
      case OpTag::Contract: kind = Contract{text(name())}; break;
      case OpTag::Literal: kind = Literal{literal(0)}; break;
      case OpTag::Iota: kind = Iota{}; break;
      case OpTag::Random: kind = Random{real(), real()}; break;
      case OpTag::Call: kind = Call{text(name())}; break;
      case OpTag::Loop: {
        // Counts cover zero, u64 max and 2^63, which fits u64 but not i64.
        static const std::uint64_t counts[] = {0, 1, 12, kMaxU64, std::uint64_t{1} << 63};
        // Two loops in three take a concrete count; the rest take a random name.
        kind = Loop{text(name()), pick(3) ? LoopCount::concrete(counts[pick(5)]) : LoopCount::named(text(name()))};
        break;
      }
      case OpTag::Cache:
        // Extend is present in half the caches, so both null and text forms are written.
        kind = Cache{text(name()), text(name()), pick(2) ? std::optional<Text>(text(name())) : std::nullopt};
        break;
    }
    std::vector<Text> outputs;
    for (int i = static_cast<int>(pick(3)); i > 0; --i) outputs.push_back(text(name()));
    o.outputs = ctx_->list(outputs);
    std::vector<TypeRef> types;
    // About one output type in three is an empty TypeRef, which is written as null.
    for (int i = static_cast<int>(pick(3)); i > 0; --i) types.push_back(pick(3) ? type() : TypeRef());
    o.output_types = ctx_->list(types);
    std::vector<Atom> args;
    for (int i = static_cast<int>(pick(4)); i > 0; --i) {
      switch (pick(3)) {
        case 0: args.push_back(Atom::integer(integer())); break;
        case 1: args.push_back(Atom::real(real())); break;
        default: args.push_back(Atom::str(text(name()))); break;
      }
    }
    o.args = ctx_->list(args);
    Comments comments;
    if (pick(2)) comments = texts({"// " + name()});
    o.head = ctx_->head(kind, comments);
    return o;
  }

  std::mt19937_64 rng_;
  bool with_nan_ = false;
  Context* ctx_ = nullptr;
};

// 300 modules from one seed, every third with NaN literals. Each must write, read back and write
// to the identical text.
TEST(JsonRoundTrip, WrittenModulesReadBackUnchanged) {
  ModuleGenerator gen(20240611);
  for (int i = 0; i < 300; ++i) {
    const bool with_nan = i % 3 == 0;
    const Module m = gen.module(with_nan);
    const std::string text = write_module_json(m);
    const Module back = read_module_json(text);
    // The text comparison covers the NaN modules as well, since it needs no equality on values.
    EXPECT_EQ(write_module_json(back), text);
    if (!with_nan) {  // not-a-number is unequal to itself
      // Value equality also checks members that the written text could not distinguish, such as
      // interned types and kinds.
      EXPECT_EQ(back, m) << text;
    }
  }
}

}  // namespace
}  // namespace quarvel
