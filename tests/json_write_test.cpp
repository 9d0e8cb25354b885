/*
 * Checks the JSON text that write_module_json and write_check_report_json produce, member by
 * member and byte by byte, along with the TextBuffer they write into. Most tests use the JsonWrite
 * fixture. Its op_json puts one op in a one-function module, writes the module, and cuts away the
 * fixed text around the op. args_json and literal_json then cut further, down to an iota's args
 * array or a literal's value. Later tests feed in parsed source, give the buffer a MovingStorage
 * that hands out a new block on every request, and check separators and interrupt polling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "core/json_write.h"
#include "core/parse.h"
#include "tests/test_util.h"

namespace quarvel {
namespace {

// Edge values shared by several tests. Negating kNaN flips only its sign bit, which lets a test
// check that a signed NaN is still written as nan.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// Puts the ops in a function named "f", stored under key "f" as the only entry of a fresh module.
// op_json's fixed head relies on that name and on params and returns being left empty.
Module module_of(std::vector<Op> ops) {
  Function f;
  f.name = "f";
  f.ops = std::move(ops);
  Module m;
  m.functions.insert("f", std::move(f));
  return m;
}

// Values are built in the context of a module that lives as long as the test.
class JsonWrite : public ::testing::Test {
 protected:
  // Declared before ctx, so it is constructed first, because members initialise in declaration
  // order. Every list, text and type built through ctx then lives for the whole test.
  Module held_;
  Context& ctx = held_.ctx();

  // Callers write list<Param>({...}) with the type spelled out when the items are nested braces,
  // since T cannot be deduced from those.
  template <class T>
  List<T> list(std::initializer_list<T> items) {
    return ctx.list(items);
  }
  // A separate helper for texts, so string literals in braces become Text items instead of T being
  // deduced as const char*.
  List<Text> texts(std::initializer_list<Text> items) { return ctx.list(items); }
  std::string op_json(const Op& op);
  std::string args_json(std::initializer_list<Atom> args);
  std::string literal_json(LiteralValue value);
};

// The JSON text of one op, cut out of the module that holds it alone.
std::string JsonWrite::op_json(const Op& op) {
  // The expected head includes the empty params and returns that module_of leaves, so any change
  // to how an empty function is written fails here first.
  const std::string text = write_module_json(module_of({op}));
  const std::string head = R"({"functions":{"f":{"name":"f","params":[],"returns":[],"ops":[)";
  const std::string tail = "]}}}";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_GE(text.size(), head.size() + tail.size()) << text;
  // Returns early when the text is too short to hold head and tail. Otherwise the size arithmetic
  // below would wrap around as unsigned, and substr would be given a start past the end.
  if (text.size() < head.size() + tail.size()) return text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // For an iota with nothing set, the result runs from {"kind":"iota" to "args":[]} with no comma,
  // since the op is the array's only item.
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// The "args" array of an iota op holding `args`, without its brackets.
std::string JsonWrite::args_json(std::initializer_list<Atom> args) {
  // An iota has no members of its own, so its args array comes straight after the empty outputs
  // and output_types.
  Op op = make_op(ctx, Iota{});
  op.args = ctx.list(args);
  const std::string text = op_json(op);
  const std::string head = R"({"kind":"iota","outputs":[],"output_types":[],"args":[)";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  // The 2 dropped bytes are the ] that closes args and the } that closes the op. No comments are
  // set, so nothing follows args.
  return text.substr(head.size(), text.size() - head.size() - 2);
}

// The value sits between "value": and the common members, so the text between head and tail is the
// literal's JSON alone, however deeply it nests.
std::string JsonWrite::literal_json(LiteralValue value) {
  const std::string text = op_json(make_op(ctx, Literal{value}));
  const std::string head = R"({"kind":"literal","value":)";
  const std::string tail = R"(,"outputs":[],"output_types":[],"args":[]})";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// Every place a double is written must give the same text: an arg atom, a literal value, and both
// bounds of random. Whole values keep a .0. Magnitudes from 1e16 up, and below 1e-5, switch to
// exponent form, with + only on positive exponents and no padded zeros. The digits are the
// shortest that round-trip, as 0.1 + 0.2 and the largest double show.
TEST_F(JsonWrite, FloatTextInEveryFloatPlace) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {1e-5, "0.00001"},
      {1.234e-5, "0.00001234"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(args_json({Atom::real(c.value)}), c.text);
    EXPECT_EQ(literal_json(LiteralValue::real(c.value)), c.text);
    // Both bounds take c.value, so one expected text serves lower and upper alike.
    EXPECT_EQ(op_json(make_op(ctx, Random{c.value, c.value})),
              std::string(R"({"kind":"random","lower":)") + c.text + R"(,"upper":)" + c.text +
                  R"(,"outputs":[],"output_types":[],"args":[]})");
  }
}

// JSON has no number for non-finite values, and the places differ. Args and random bounds write
// null, which loses which value it was. A literal writes the string "inf", "-inf" or "nan", also
// inside nested lists.
TEST_F(JsonWrite, NonFiniteValuesPerPlace) {
  EXPECT_EQ(args_json({Atom::real(kInf), Atom::real(-kInf), Atom::real(kNaN), Atom::real(-kNaN)}),
            "null,null,null,null");
  EXPECT_EQ(op_json(make_op(ctx, Random{-kInf, kNaN})),
            R"({"kind":"random","lower":null,"upper":null,"outputs":[],"output_types":[],"args":[]})");
  EXPECT_EQ(op_json(make_op(ctx, Random{kInf, 1.0})),
            R"({"kind":"random","lower":null,"upper":1.0,"outputs":[],"output_types":[],"args":[]})");
  EXPECT_EQ(literal_json(LiteralValue::real(kInf)), R"("inf")");
  EXPECT_EQ(literal_json(LiteralValue::real(-kInf)), R"("-inf")");
  EXPECT_EQ(literal_json(LiteralValue::real(kNaN)), R"("nan")");
  EXPECT_EQ(literal_json(LiteralValue::real(-kNaN)), R"("nan")");  // a sign bit does not make it -inf
  using L = LiteralValue;
  // Wraps a braced set of literal values in a list literal, so nested lists can be written inline.
  const auto lst = [&](std::initializer_list<L> items) { return L::list(ctx.list(items)); };
  EXPECT_EQ(literal_json(lst({L::integer(1), L::real(2.5), L::real(kInf),
                              lst({L::integer(-3)})})),
            R"([1,2.5,"inf",[-3]])");
  EXPECT_EQ(literal_json(lst({lst({L::real(-kInf), L::real(kNaN)}), lst({}), lst({})})),
            R"([["-inf","nan"],[],[]])");
  // An empty list literal at the top level is [] with nothing between the brackets.
  EXPECT_EQ(literal_json(lst({})), "[]");
}

// Both ends of the signed 64-bit range, where the minimum has no positive counterpart, must come
// out alike in args, literals, view axes and concrete shape dims.
TEST_F(JsonWrite, IntegerTexts) {
  struct Case {
    std::int64_t value;
    const char* text;
  } cases[] = {{0, "0"}, {7, "7"}, {-1, "-1"}, {kMaxInt, "9223372036854775807"},
               {kMinInt, "-9223372036854775808"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string t = c.text;
    EXPECT_EQ(args_json({Atom::integer(c.value)}), t);
    EXPECT_EQ(literal_json(LiteralValue::integer(c.value)), t);
    AxesBuilder axes;
    axes.insert("a", c.value);
    EXPECT_EQ(op_json(make_op(ctx, View{"p", ctx.axes(axes)})),
              R"({"kind":"view","pattern":"p","axes":{"a":)" + t +
                  R"(},"outputs":[],"output_types":[],"args":[]})");
    // A concrete dim holding the value shows up as a bare number in the output type's shape array.
    Op typed = make_op(ctx, Iota{}, {}, {ty(ctx, "i8", {Dim::concrete(c.value)})});
    EXPECT_EQ(op_json(typed), R"({"kind":"iota","outputs":[],"output_types":[{"dtype":"i8","shape":[)" +
                                  t + R"(]}],"args":[]})");
  }
  // The loop count is unsigned: no sign, up to the largest 64-bit value.
  for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{3}, std::numeric_limits<std::uint64_t>::max()}) {
    // The count is unsigned, so the largest case expects 18446744073709551615, a value no int64
    // place can hold.
    EXPECT_EQ(op_json(make_op(ctx, Loop{"body", LoopCount::concrete(count)})),
              R"({"kind":"loop","target":"body","count":)" + std::to_string(count) +
                  R"(,"outputs":[],"output_types":[],"args":[]})");
  }
}

TEST_F(JsonWrite, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      // Unescaped runs around escapes, at both ends and between two escapes.
      {"\"ab\\\\cd\n", R"("\"ab\\\\cd\n")"},
      {"x\ty\"z", R"("x\ty\"z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(args_json({Atom::str(c.text)}), c.json);
    // Map keys are escaped the same way: the function key and an axis name.
    Function f;
    f.name = c.text;
    Module m;
    // The key and the function's name hold the same text, so one expected string covers both
    // places.
    m.functions.insert(c.text, f);
    EXPECT_EQ(write_module_json(m), R"({"functions":{)" + c.json + R"(:{"name":)" + c.json +
                                        R"(,"params":[],"returns":[],"ops":[]}}})");
    AxesBuilder axes;
    axes.insert(c.text, 1);
    // A tile with an empty pattern carries one axis named by the case's text, so the axes map key
    // is escaped too.
    EXPECT_EQ(op_json(make_op(ctx, Tile{"", ctx.axes(axes)})), R"({"kind":"tile","pattern":"","axes":{)" + c.json +
                                                    R"(:1},"outputs":[],"output_types":[],"args":[]})");
  }
}

// Texts of every length up to past two words, with one stop at every place
// (or none): plain runs go out a word at a time, and a stop may fall anywhere
// in a word. Each text is a heap block of its exact length, so that a read
// past its end shows under the address sanitizer.
TEST_F(JsonWrite, StringStopsAtEveryPlace) {
  // A byte that breaks a plain run, with the escape the writer must put in its place.
  struct Stop {
    char byte;
    std::string escaped;
  } stops[] = {{'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"}, {'\x01', R"(\u0001)"},
               {'\x1f', R"(\u001f)"}};
  // The literal is split before "az09" because a hex escape takes every hex digit that follows, so
  // \xa9a would be read as a single escape. Plain bytes cycle through these 9 by index.
  const std::string plain = " ~\x7f\xc3\xa9" "az09";  // the ends of the plain range, and beyond ASCII
  // n goes up to 20, past two 8-byte words. When at equals n, the stop falls outside the text, so
  // the text is plain.
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const Stop& stop : stops) {
        // Exactly n bytes with no terminator, so the Text is built from a pointer and a length.
        const auto bytes = std::make_unique<char[]>(n);
        std::string json = "\"";
        for (std::size_t i = 0; i < n; ++i) {
          // For n = 3, at = 1 and the quote stop, the bytes are space, quote, 0x7f. The expected
          // JSON is a quote, a space, backslash-quote, the 0x7f byte and a closing quote.
          bytes[i] = i == at ? stop.byte : plain[i % plain.size()];
          json += i == at ? stop.escaped : std::string(1, bytes[i]);
        }
        json += '"';
        SCOPED_TRACE(json);
        EXPECT_EQ(args_json({Atom::str(Text(bytes.get(), n))}), json);
        if (at == n) break;  // no stop: one pass is enough
      }
    }
  }
}

// Each kind writes "kind" and then its own members in a fixed order, before the common members.
// Empty axes and a missing cache extend are left out, while empty strings are still written.
TEST_F(JsonWrite, KindMembers) {
  // Inserting "b" again keeps its first place but takes the later value. The axes therefore come
  // out as b:5 then a:-1.
  AxesBuilder builder;
  builder.insert("b", 4);
  builder.insert("a", -1);
  builder.insert("b", 5);  // replaced in place
  const Axes axes = ctx.axes(builder);
  // Every case has no outputs, types or args, so every op text ends with this same tail.
  const std::string common = R"("outputs":[],"output_types":[],"args":[]})";
  struct Case {
    OpKind kind;
    std::string json;
  } cases[] = {
      {View{"a b -> b a", {}}, R"({"kind":"view","pattern":"a b -> b a",)"},
      {View{"", axes}, R"({"kind":"view","pattern":"","axes":{"b":5,"a":-1},)"},
      {Map{"relu"}, R"({"kind":"map","function":"relu",)"},
      {Map{""}, R"({"kind":"map","function":"",)"},
      {Fold{"i j -> i", "add"}, R"({"kind":"fold","pattern":"i j -> i","reduction":"add",)"},
      {Tile{"i -> i j", {}}, R"({"kind":"tile","pattern":"i -> i j",)"},
      {Tile{"i -> i j", axes}, R"({"kind":"tile","pattern":"i -> i j","axes":{"b":5,"a":-1},)"},
      {Read{"i, i -> i"}, R"({"kind":"read","pattern":"i, i -> i",)"},
      {Write{"", "max"}, R"({"kind":"write","pattern":"","reduction":"max",)"},
      {Contract{"a b, b c -> a c"}, R"({"kind":"contract","pattern":"a b, b c -> a c",)"},
      {Literal{LiteralValue::real(0.5)}, R"({"kind":"literal","value":0.5,)"},
      {Iota{}, R"({"kind":"iota",)"},
      {Random{0.0, 1.0}, R"({"kind":"random","lower":0.0,"upper":1.0,)"},
      {Call{"g"}, R"({"kind":"call","target":"g",)"},
      {Loop{"body", LoopCount::named("param.layers")},
       R"({"kind":"loop","target":"body","count":"param.layers",)"},
      {Cache{"kv.*", "init", std::nullopt}, R"({"kind":"cache","var":"kv.*","init":"init",)"},
      {Cache{"kv", "init", "grow"}, R"({"kind":"cache","var":"kv","init":"init","extend":"grow",)"},
      {Cache{"", "", ""}, R"({"kind":"cache","var":"","init":"","extend":"",)"},
  };
  for (const Case& c : cases) EXPECT_EQ(op_json(make_op(ctx, c.kind)), c.json + common);
}

// After the kind members come outputs, output_types and args, in that order. Comments follow only
// when there are any. A null TypeRef writes null, and a named dim writes a string inside the
// shape.
TEST_F(JsonWrite, CommonOpMembers) {
  // The last list is the op's args: a string, an integer and a real, each written as its own JSON
  // type.
  Op op = make_op(ctx, Call{"g"}, {}, {}, {Atom::str("x"), Atom::integer(2), Atom::real(0.5)});
  op.outputs = texts({"a", "b"});
  op.output_types = list({ty(ctx, "f32", {Dim::concrete(2), Dim::named("n")}), TypeRef()});
  EXPECT_EQ(op_json(op),
            R"({"kind":"call","target":"g","outputs":["a","b"],"output_types":[{"dtype":"f32","shape":[2,"n"]},null],"args":["x",2,0.5]})");

  // The type list is written with its own length, shorter or longer than the outputs.
  op.output_types = list({TypeRef()});
  set_comments(ctx, op, texts({"// one", "// two"}));
  EXPECT_EQ(op_json(op),
            R"({"kind":"call","target":"g","outputs":["a","b"],"output_types":[null],"args":["x",2,0.5],"comments":["// one","// two"]})");
  // Clearing both shows the two empty cases differ: outputs still writes [], while an empty
  // comment list drops the member.
  op.outputs = {};
  // A type given no dims writes an empty shape. "*" and "..." are written as ordinary strings.
  op.output_types = list({ty(ctx, "*"), ty(ctx, "*", {Dim::named("...")}), ty(ctx, "i1")});
  set_comments(ctx, op, {});
  EXPECT_EQ(op_json(op),
            R"({"kind":"call","target":"g","outputs":[],"output_types":[{"dtype":"*","shape":[]},{"dtype":"*","shape":["..."]},{"dtype":"i1","shape":[]}],"args":["x",2,0.5]})");
}

// An empty module is just the functions object. header_comments appears only when non-empty, and a
// function's comments come right after its name.
TEST_F(JsonWrite, ModuleAndFunctionMembers) {
  Module m;
  EXPECT_EQ(write_module_json(m), R"({"functions":{}})");
  m.header_comments = texts({"// a", "// b"});
  EXPECT_EQ(write_module_json(m), R"({"header_comments":["// a","// b"],"functions":{}})");

  // Keys are written as stored, in insertion order, whatever the function's own name.
  Function g;
  g.name = "other";
  g.comments = texts({"// doc"});
  g.params = list<Param>({{"x", ty(ctx, "f32", {Dim::concrete(2)})}, {"w", ty(ctx, "*")}});
  Function h;
  h.name = "h";
  h.returns = list<Param>({{"y", ty(ctx, "i32")}});
  // Emptied again, so the text below also shows header_comments left out.
  m.header_comments = {};
  m.functions.insert("z", g);
  m.functions.insert("a", h);
  EXPECT_EQ(write_module_json(m),
            R"({"functions":{"z":{"name":"other","comments":["// doc"],"params":[{"name":"x","ty":{"dtype":"f32","shape":[2]}},{"name":"w","ty":{"dtype":"*","shape":[]}}],"returns":[],"ops":[]},)"
            R"("a":{"name":"h","params":[],"returns":[{"name":"y","ty":{"dtype":"i32","shape":[]}}],"ops":[]}}})");
}

// A whole small module with types on the params, the returns and the op. The op's comment is the
// last member of its object.
TEST_F(JsonWrite, ExampleModule) {
  Op op = make_op(ctx, Map{"relu"}, {}, {}, {Atom::str("x")});
  op.outputs = texts({"y"});
  op.output_types = list({ty(ctx, "f32", {Dim::concrete(2)})});
  set_comments(ctx, op, texts({"// act"}));
  Function f;
  f.name = "f";
  f.params = list<Param>({{"x", ty(ctx, "f32", {Dim::concrete(2)})}});
  f.returns = list<Param>({{"y", ty(ctx, "f32", {Dim::concrete(2)})}});
  f.ops = {op};
  Module m;
  m.functions.insert("f", f);
  EXPECT_EQ(write_module_json(m),
            R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":{"dtype":"f32","shape":[2]}}],"returns":[{"name":"y","ty":{"dtype":"f32","shape":[2]}}],"ops":[{"kind":"map","function":"relu","outputs":["y"],"output_types":[{"dtype":"f32","shape":[2]}],"args":["x"],"comments":["// act"]}]}}})");
}

// Errors keep insertion order. Params, function names and weight names are each sorted by byte
// value. B comes before a, a comes before a.b before ab because '.' is below 'b', and bytes above
// 0x7f come last.
TEST_F(JsonWrite, CheckReport) {
  CheckReport report;
  EXPECT_EQ(write_check_report_json(report), R"({"errors":[],"constraints":{"params":[],"weights":{}}})");

  // Errors keep their order; params and both levels of weights come out in byte order.
  report.errors = {"z: second", "a: \"first\""};
  for (const char* p : {"param.ab", "param.a.b", "param.B", "param.a", "param.\xc3\xa9"})
    report.constraints.params.insert(p);
  auto& weights = report.constraints.weights;
  // Indexing alone creates an entry for each function, so functions without weights still appear,
  // as {}.
  for (const char* fn : {"ab", "a", "B", "a.b"}) weights[fn];
  weights["a"]["w.ab"] = ty(ctx, "f32", {Dim::concrete(4)});
  weights["a"]["w.a"] = ty(ctx, "*");
  weights["a"]["w.B"] = ty(ctx, "i8", {Dim::named("n")});
  weights["a"]["w.a.b"] = ty(ctx, "f16");
  EXPECT_EQ(write_check_report_json(report),
            R"({"errors":["z: second","a: \"first\""],"constraints":{"params":["param.B","param.a","param.a.b","param.ab","param.)"
            "\xc3\xa9"
            R"("],"weights":{"B":{},"a":{"w.B":{"dtype":"i8","shape":["n"]},"w.a":{"dtype":"*","shape":[]},"w.a.b":{"dtype":"f16","shape":[]},"w.ab":{"dtype":"f32","shape":[4]}},"a.b":{},"ab":{}}}})");
}

// json_string_size, which the check report's bound counts with, is the size
// the writer gives every byte, alone and among others.
TEST_F(JsonWrite, StringSizeIsWhatIsWritten) {
  // One error adds exactly its written size to an empty report, since a single item needs no
  // separator. json_string_size must therefore count the two quotes as well.
  const std::size_t empty = write_check_report_json(CheckReport{}).size();
  std::string all;
  for (int c = 0; c < 256; ++c) {
    // Each byte sits between a and b, so it falls inside a run rather than at either end.
    const std::string text = "a" + std::string(1, static_cast<char>(c)) + "b";
    all += text;
    CheckReport report;
    report.errors = {text};
    EXPECT_EQ(write_check_report_json(report).size(), empty + json_string_size(text)) << c;
  }
  CheckReport report;
  // All 256 three-byte texts joined into one 768-byte string check that the sizes still add up
  // when escapes and plain runs mix.
  report.errors = {all};
  EXPECT_EQ(write_check_report_json(report).size(), empty + json_string_size(all));
}

// Builds [[[...[1]...]]] without recursion.
TEST_F(JsonWrite, DeeplyNestedLiteralDoesNotRecurse) {
  // The expected text is 300000 opening brackets, the 1, then 300000 closing brackets.
  constexpr int kDepth = 300000;
  LiteralValue value = deeply_nested_list(ctx, kDepth);
  Module m = module_of({});
  // The module is built first and the op is pushed into the stored function found by its key, so
  // the function holds this one literal.
  m.functions.find("f")->ops.push_back(make_op(ctx, Literal{value}));
  const std::string text = write_module_json(m);
  const std::string expected = std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
  // Searched for, with the following comma, rather than compared whole, so the rest of the op's
  // text need not be spelled out.
  EXPECT_NE(text.find(R"("value":)" + expected + ","), std::string::npos);
}

// ---- Source to JSON ----

TEST_F(JsonWrite, FromSource) {
  // The header comment, the doc comment before the function, and a comment after a blank line are
  // each kept in their place. In "b, c: i32[]" the type goes only to c, so b's slot is null. An
  // untyped output is null as well. "- inf" with a space still becomes "-inf".
  const char* source = R"(// tiny
f(x: f32[2, n], w: *) -> (y: f32[2]) {
  // doc
  a: f32[2, n] = view["i (j k) -> i j k"](x, j=2)

  // step
  b, c: i32[] = call[g](a, w.p, -3, 1.5)
  y = literal([1, [2.5, inf], - inf])
  z = loop[body, 4](y)
  k = cache[kv.*, kv_init](z)
}
)";
  EXPECT_EQ(write_module_json(parse_source(source)),
            R"({"header_comments":["// tiny"],"functions":{"f":{"name":"f","comments":["// doc"],)"
            R"("params":[{"name":"x","ty":{"dtype":"f32","shape":[2,"n"]}},{"name":"w","ty":{"dtype":"*","shape":[]}}],)"
            R"("returns":[{"name":"y","ty":{"dtype":"f32","shape":[2]}}],"ops":[)"
            R"({"kind":"view","pattern":"i (j k) -> i j k","axes":{"j":2},"outputs":["a"],"output_types":[{"dtype":"f32","shape":[2,"n"]}],"args":["x"]},)"
            R"({"kind":"call","target":"g","outputs":["b","c"],"output_types":[null,{"dtype":"i32","shape":[]}],"args":["a","w.p",-3,1.5],"comments":["// step"]},)"
            R"({"kind":"literal","value":[1,[2.5,"inf"],"-inf"],"outputs":["y"],"output_types":[null],"args":[]},)"
            R"({"kind":"loop","target":"body","count":4,"outputs":["z"],"output_types":[null],"args":["y"]},)"
            R"({"kind":"cache","var":"kv.*","init":"kv_init","outputs":["k"],"output_types":[null],"args":["z"]}]}}})");
}

TEST_F(JsonWrite, DecoderFixtureFromSource) {
  // Loads decoder.qrv. Each check below finds a whole op from its opening brace through its
  // outputs.
  const std::string text = write_module_json(parse_source(read_fixture("decoder.qrv")));
  // Spot checks of the larger text: the cache with extend, the named loop count, the axes.
  EXPECT_NE(text.find(R"({"kind":"cache","var":"kv.*","init":"kv_init","extend":"kv_append","outputs":["kc"])"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"kind":"loop","target":"block0","count":"param.layers","outputs":["h0"])"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"kind":"view","pattern":"b s (h e) -> b s h e","axes":{"h":8},"outputs":["qh"])"),
            std::string::npos);
  // rfind starting at position 0 can only match at the very start, so comparing its result with 0
  // is a starts-with check.
  EXPECT_EQ(text.rfind(R"({"header_comments":["// decoder model, generated","// shapes and weights come from the TOML file"],"functions":{"main":{"name":"main","params":[)", 0), 0u);
  EXPECT_EQ(text.back(), '}');
}

// ---- the output buffer ----

// Hands out a new block on every request, copying the bytes in use and
// marking the rest with '#', so that a test sees every move of the text and
// every byte the buffer touches without writing it. The block left behind is
// scribbled over: whatever is still read from it shows.
class MovingStorage final : public TextStorage {
 public:
  // used is recorded as 0 when there is no old block. The bytes in use are copied out before the
  // old block is scribbled with '!'.
  char* resize(char* data, std::size_t used, std::size_t capacity) override {
    requests.push_back({data == nullptr ? 0 : used, capacity});
    auto block = std::make_unique<char[]>(capacity);
    std::memset(block.get(), '#', capacity);
    if (data != nullptr) {
      std::memcpy(block.get(), data, used);
      // this->capacity still holds the old block's size here. Updating it before this line would
      // scribble past the old block's end.
      std::memset(data, '!', this->capacity);
    }
    // Old blocks are kept until the storage is destroyed, so a stale pointer reads '!' rather than
    // freed memory.
    blocks.push_back(std::move(block));
    this->capacity = capacity;
    return blocks.back().get();
  }

  struct Request {
    std::size_t used;
    std::size_t capacity;
  };
  std::vector<Request> requests;
  std::vector<std::unique_ptr<char[]>> blocks;
  // The newest block's size, needed to scribble over that block when it is replaced.
  std::size_t capacity = 0;
};

// 2000 items make the text move more than once. Past the written bytes the last block must still
// be all '#', so the buffer writes no fill and no terminator there.
TEST(TextBuffer, StorageKeepsTheTextAcrossMovesAndIsNeverFilled) {
  MovingStorage storage;
  std::string expected;
  {
    TextBuffer out(storage);
    EXPECT_TRUE(storage.requests.empty());  // nothing is asked for before the first write
    for (int i = 0; i < 2000; ++i) {
      out += "item";
      out.put_int(i);
      out += ',';
      expected += "item" + std::to_string(i) + ",";
    }
    out.spaces(3);
    expected += "   ";
    EXPECT_EQ(out.view(), expected);
    EXPECT_EQ(out.data(), storage.blocks.back().get());
    // Every request keeps what was written and asks for more than it.
    ASSERT_GE(storage.requests.size(), 2u);
    EXPECT_EQ(storage.requests[0].used, 0u);
    for (std::size_t i = 1; i < storage.requests.size(); ++i)
      EXPECT_GT(storage.requests[i].capacity, storage.requests[i].used);
    // Past the written bytes the block is as the storage handed it out.
    const std::string_view block(storage.blocks.back().get(), storage.capacity);
    EXPECT_EQ(block.substr(expected.size()), std::string(storage.capacity - expected.size(), '#'));
    // take on the moved-from buffer hands back the same text that view showed.
    EXPECT_EQ(std::move(out).take(), expected);
  }
}

// The overloads that take a TextBuffer append after what it already holds. Together they must give
// exactly the texts of the string-returning forms.
TEST_F(JsonWrite, WritersAppendToTheCallersBuffer) {
  const Module m = parse_source("f(x: f32[2]) -> (y: f32[2]) {\n  y: f32[2] = map[relu](x)\n}\n");
  CheckReport report;
  report.errors = {"e"};
  MovingStorage storage;
  TextBuffer out(storage);
  out += "module: ";
  write_module_json(m, out);
  out += "; report: ";
  write_check_report_json(report, out);
  EXPECT_EQ(out.view(), "module: " + write_module_json(m) + "; report: " + write_check_report_json(report));
}

// The writer copies a type written a moment ago from the text already out;
// the copy must hold when the text moves just then, and when more types than
// it remembers take turns. Types longer than the writer's estimate per op,
// made of many small pieces, make the text move, mostly while a type is
// copied; modules of 1 to 40 ops move it at many different places.
TEST_F(JsonWrite, RepeatedTypesAcrossMovesOfTheText) {
  // Each type has 40 seven-digit dims, about 345 bytes of text written as many small pieces. first
  // shifts the dims, so i % 7 gives seven distinct types that take turns.
  const auto long_type = [&](int first) {
    std::vector<Dim> shape;
    std::string text = R"({"dtype":"f32","shape":[)";
    for (int k = 0; k < 40; ++k) {
      shape.push_back(Dim::concrete(1000000 + first + k));
      text += (k > 0 ? "," : "") + std::to_string(1000000 + first + k);
    }
    return std::pair(ctx.type("f32", shape), text + "]}");
  };
  const auto [x_type, x_text] = long_type(100);
  Function f;
  f.name = "f";
  f.params = list<Param>({{"x", x_type}});
  std::string expected_ops;
  std::size_t moves = 0;
  // Each pass adds one op and writes the whole module again, so modules of 1 to 40 ops are
  // written. Each op repeats the same type around a null.
  for (int i = 0; i < 40; ++i) {
    const auto [t, t_text] = long_type(i % 7);
    f.ops.push_back(make_op(ctx, Iota{}, {}, {t, TypeRef(), t}));
    if (i > 0) expected_ops += ',';
    expected_ops += R"({"kind":"iota","outputs":[],"output_types":[)" + t_text + ",null," + t_text +
                    R"(],"args":[]})";
    Module m;
    m.functions.insert("f", f);
    const std::string expected = R"({"functions":{"f":{"name":"f","params":[{"name":"x","ty":)" +
                                 x_text + R"(}],"returns":[],"ops":[)" + expected_ops + "]}}}";
    EXPECT_EQ(write_module_json(m), expected) << i;
    MovingStorage storage;
    TextBuffer out(storage);
    write_module_json(m, out);
    EXPECT_EQ(out.view(), expected) << i;
    // The first request only allocates; each later one moves the text. Across the 40 writes there
    // must be more than 40 moves.
    moves += storage.requests.size() - 1;
  }
  EXPECT_GT(moves, 40u);
}

// write_separated puts the separator only between items, whether it is a char or a string. A
// Separator writes nothing on its first call and the separator on each later call, so items from
// several loops, some skipped, share one list.
TEST(Separators, BetweenItemsOnly) {
  const auto written = [](auto write) {
    HeapTextStorage storage;
    TextBuffer out(storage);
    write(out);
    return std::string(out.view());
  };
  const auto put = [](TextBuffer& out, int i) { out.put_int(i); };
  const std::vector<int> none, one{1}, three{1, 2, 3};
  EXPECT_EQ(written([&](TextBuffer& out) { write_separated(out, none, ',', put); }), "");
  EXPECT_EQ(written([&](TextBuffer& out) { write_separated(out, one, ',', put); }), "1");
  EXPECT_EQ(written([&](TextBuffer& out) { write_separated(out, three, ',', put); }), "1,2,3");
  EXPECT_EQ(written([&](TextBuffer& out) { write_separated(out, three, ", ", put); }), "1, 2, 3");
  // Items of several lists, some skipped, under one separator.
  EXPECT_EQ(written([&](TextBuffer& out) {
              Separator comma(out, ", ");
              for (int i : three) {
                if (i == 2) continue;
                comma();
                out.put_int(i);
              }
              for (int i : one) {
                comma();
                out.put_int(10 * i);
              }
            }),
            "1, 3, 10");
  EXPECT_EQ(written([&](TextBuffer& out) {
              Separator comma(out, std::string_view(" | "));
              for (int i : none) {
                comma();
                out.put_int(i);
              }
            }),
            "");
}

// Writing polls for an interrupt once per 4096 operations, counted across
// functions: a module of many small functions polls too.
TEST(JsonWritePolls, OncePer4096OperationsAcrossFunctions) {
  // 3000 functions of 3 ops make 9000 ops. Counting across functions gives at least 9000 / 4096 =
  // 2 polls, while a count restarted for each function would never reach 4096.
  std::string source;
  for (int i = 0; i < 3000; ++i)
    source += "f" + std::to_string(i) + "(x: f32[2]) -> (y: f32[2]) {\n" +
              repeat("  y: f32[2] = map[relu](x)\n", 3) + "}\n";
  const Module m = parse_source(source);
  const Polling polling = polling_of([&] { (void)write_module_json(m); });
  EXPECT_GE(polling.polls, 9000u / 4096);
  EXPECT_TRUE(polling.interruptible);
}

}  // namespace
}  // namespace quarvel
