// Source straight to JSON or to canonical text, function by function, against
// the module built whole and then written.
#include <gtest/gtest.h>

#include <string>

#include "core/format.h"
#include "core/json_write.h"
#include "core/parse.h"
#include "core/source_stream.h"
#include "tests/test_util.h"

namespace quarvel {
namespace {

template <class Write>
std::string streamed(Write write) {
  TextBuffer out(0);
  out += "kept";  // text already in the buffer stays, also when the source is read again
  write(out);
  const std::string text = std::move(out).take();
  EXPECT_EQ(text.substr(0, 4), "kept");
  return text.substr(4);
}

TEST(SourceStream, SameTextAsTheWholeModule) {
  std::string many;
  for (int i = 0; i < 300; ++i)
    many += "f" + std::to_string(i) + "(x: f32[n, " + std::to_string(i % 7) +
            "]) -> (y: f32[n, 4]) {\n  // step\n  y: f32[n, 4] = map[relu](x)\n}\n";
  // Bodies of several chunks of storage, each function's texts, lists and
  // types different from the one before, every kind with comments.
  std::string varied;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    varied += "// fn " + n + "\ng" + n + "(x" + n + ": f32[a" + n + ", 4], w: *) -> (y" + n +
              ": f32[a" + n + "]) {\n";
    for (int k = 0; k < 40 * i; ++k) {
      const std::string v = "v" + n + "_" + std::to_string(k);
      varied += "  // op " + v + "\n  " + v + ": f" + std::to_string(16 * (k % 3 + 1)) + "[" +
                std::to_string(k) + "] = map[f" + n + "](x" + n + ", w." + v + ", " +
                std::to_string(k) + ", 0." + n + ")\n";
    }
    varied += "  t = view[\"a b -> b a\", b=" + n + "](x" + n + ")\n"
              "  c = cache[kv" + n + ", z" + n + ", e" + n + "](t)\n"
              "  l = literal([[" + n + ", -0.0], [inf, -inf]])\n"
              "  r = random[0." + n + ", 1e" + n + "]\n"
              "  q = loop[body" + n + ", " + n + "](t, w.*)\n"
              "  y" + n + " = fold[\"a b -> a\", sum](x" + n + ")\n}\n";
  }
  const struct Case {
    const char* what;
    std::string source;
  } cases[] = {
      {"nothing", ""},
      {"header comments only", "// one\n// two\n"},
      {"header comments and functions",
       "// head\nf(x: f32[1]) -> (y: f32[1]) {\n  y = map[exp](x)\n}\n"
       "// between\ng(a: *) -> (b: f32[2]) {\n  b: f32[2] = random[0.5, 1.25]\n}\n"},
      {"a name met twice: the later replaces the earlier where it stood",
       "f() -> () {}\ng() -> () { y = iota() }\nf(x: i64[3]) -> () { z = literal([1, 2.5]) }\n"},
      {"a name met twice, the second time last",
       "a() -> () {}\nb() -> () {}\nc() -> () {}\nb(q: f32[1]) -> () {}\n"},
      {"types repeated across functions", many},
      {"functions unlike each other, bodies of several chunks", varied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Module whole = parse_source(c.source);
    EXPECT_EQ(streamed([&](TextBuffer& out) { write_source_json(c.source, out); }),
              write_module_json(whole));
    // A narrow width breaks the headers too.
    for (const std::uint64_t width : {100, 12}) {
      SCOPED_TRACE(width);
      EXPECT_EQ(streamed([&](TextBuffer& out) { format_source(c.source, width, out); }),
                format_module(whole, width));
    }
  }
}

// A failure is the whole parse's, at the same place, also after functions
// were written and after a repeated name sent the reading back to the start.
TEST(SourceStream, FailsAsTheWholeParse) {
  const char* sources[] = {
      "f() -> () {}\ng() -> () { y = bogus[1](x) }\n",
      "f() -> () {}\nf() -> () {}\ng(x: f32[) -> () {}\n",
      "f() -> () {\n",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    const std::string expected = failure_of([&] { parse_source(source); });
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(failure_of([&] {
                TextBuffer out(0);
                write_source_json(source, out);
              }),
              expected);
    EXPECT_EQ(failure_of([&] {
                TextBuffer out(0);
                format_source(source, 100, out);
              }),
              expected);
  }
}

}  // namespace
}  // namespace quarvel
