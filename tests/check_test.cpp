/*
 * Tests the module checker: type agreement through compare_types, dims_compatible and debug_ty,
 * then the rules per operation kind, name scope, returns, calls, weights, the recorded constraints
 * and the byte bound on the written report. Most tests build source text, parse it with
 * parse_source, run check_module and compare the whole list of messages, order included.
 * expect_errors runs tables of named cases, each under its own SCOPED_TRACE. Some tests edit a
 * parsed Module or send it through JSON before checking. The bound tests measure limits against
 * the length of write_check_report_json output.
 */
#include "core/check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/parse.h"
#include "tests/test_util.h"

namespace quarvel {
namespace {

// Spliced into expected messages by string-literal concatenation, between a mismatch summary and
// its reason.
#define DASH "\xE2\x80\x94"

using Errors = std::vector<std::string>;

// Parses and checks in one step; errors_of keeps only the messages and drops the constraints.
CheckReport check(std::string_view source) { return check_module(parse_source(source)); }
Errors errors_of(std::string_view source) { return check(source).errors; }

// A module of one function `main` with the given parameters and body and no
// returns.
std::string main_fn(std::string_view params, std::string_view body) {
  // For example, main_fn("x: f32[2]", "y = iota()") gives "main(x: f32[2]) -> () {\ny =
  // iota()\n}\n", so every message from these modules starts with "main/".
  std::string s = "main(";
  s += params;
  s += ") -> () {\n";
  s += body;
  s += "\n}\n";
  return s;
}

// errors is the exact expected list: a message out of order fails the case just as a missing one
// does.
struct Case {
  const char* name;
  std::string source;
  Errors errors;
};

void expect_errors(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors_of(c.source), c.errors);
  }
}

// C and N keep the shape lists in the tables short.
Dim C(std::int64_t n) { return Dim::concrete(n); }
// `s` must outlive the dimension: a string literal, or a text of a context.
Dim N(std::string_view s) { return Dim::named(s); }

// ---- type agreement ---------------------------------------------------------

TEST(CompareTypes, Reasons) {
  Context ctx;
  // The lambda captures ctx so that every type in the table is built in the one context.
  auto ty = [&ctx](std::string_view dtype, std::initializer_list<Dim> shape) {
    return quarvel::ty(ctx, dtype, shape);
  };
  struct Row {
    const char* name;
    TypeRef a, b;
    std::optional<std::string> reason;
  };
  // The rows show the order of the reasons: dtype before rank, rank before dimensions, and only
  // the first differing position. A name "..." at position 0 marks a suffix: the shorter shape,
  // mark removed, is matched against the tail of the longer one, and positions are counted within
  // that tail. For example, {..., 7, 4} against {9, 7, 5} compares {7, 4} with {7, 5}, and
  // position 1 gives 4 vs 5.
  const std::vector<Row> rows = {
      {"equal", ty("f32", {C(2), C(3)}), ty("f32", {C(2), C(3)}), std::nullopt},
      {"dtype first", ty("f32", {C(3)}), ty("i32", {C(4), C(5)}), "dtype: f32 vs i32"},
      {"rank", ty("f32", {C(4)}), ty("f32", {C(2), C(4)}), "rank: 1 vs 2"},
      {"name matches integer", ty("f32", {N("n")}), ty("f32", {C(4)}), std::nullopt},
      {"dotted names differ", ty("f32", {N("a.x")}), ty("f32", {N("b.y")}),
       "dim 0: Named(\"a.x\") vs Named(\"b.y\")"},
      {"dotted against plain", ty("f32", {N("param.d")}), ty("f32", {N("d")}), std::nullopt},
      {"first differing position", ty("f32", {C(1), C(2), C(3)}), ty("f32", {C(1), C(5), C(6)}),
       "dim 1: Concrete(2) vs Concrete(5)"},
      {"marked suffix agrees", ty("f32", {N("..."), C(4)}), ty("f32", {C(2), C(3), C(4)}),
       std::nullopt},
      {"marked equal lengths", ty("f32", {N("..."), C(2)}), ty("f32", {C(4)}),
       "dim 0: Concrete(2) vs Concrete(4)"},
      {"marked, position within the suffix", ty("f32", {N("..."), C(7), C(4)}),
       ty("f32", {C(9), C(7), C(5)}), "dim 1: Concrete(4) vs Concrete(5)"},
      // The shorter shape is named first, even when it is the second argument.
      {"shorter second shape named first", ty("f32", {C(2), C(3), C(4)}), ty("f32", {N("..."), C(5)}),
       "dim 0: Concrete(5) vs Concrete(4)"},
      {"both marked", ty("f32", {N("..."), C(2)}), ty("f32", {N("..."), C(1), C(3)}),
       "dim 0: Concrete(2) vs Concrete(3)"},
      {"lone mark agrees with anything", ty("f32", {N("...")}), ty("f32", {C(2), C(3)}), std::nullopt},
      {"lone mark against scalar", ty("f32", {}), ty("f32", {N("...")}), std::nullopt},
      {"mark elsewhere is a plain name", ty("f32", {C(4), N("...")}), ty("f32", {C(4), C(5), C(6)}),
       "rank: 2 vs 3"},
      {"scalars", ty("f32", {}), ty("f32", {}), std::nullopt},
      {"wildcard dtype compared as text", ty("*", {}), ty("f32", {C(4)}), "dtype: * vs f32"},
  };
  // Each row is checked in the order given: the first shape is passed as a and the second as b.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(compare_types(*r.a, *r.b), r.reason);
  }
}

TEST(CompareTypes, DimsCompatible) {
  struct Row {
    Dim x, y;
    bool ok;
  };
  // Equal integers always agree and differing ones never do. A name without a dot agrees with
  // anything, and "..." agrees with a dotted name. Two dotted names agree only when they are
  // equal, even under the same prefix, as param.d against param.e shows. A dotted name against an
  // integer agrees, including a negative one.
  const std::vector<Row> rows = {
      {C(4), C(4), true},          {C(4), C(5), false},         {C(4), N("a.b"), true},
      {N("a.b"), C(-1), true},     {N("n"), N("a.b"), true},    {N("a.b"), N("m"), true},
      {N("..."), N("a.b"), true},  {N("a.b"), N("a.b"), true},  {N("a.b"), N("a.c"), false},
      {N("param.d"), N("param.e"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(debug_dim(r.x) + " " + debug_dim(r.y));
    EXPECT_EQ(dims_compatible(r.x, r.y), r.ok);
    // Both argument orders are checked, so every row also shows that the result does not depend on
    // which dimension comes first.
    EXPECT_EQ(dims_compatible(r.y, r.x), r.ok);
  }
}

TEST(CompareTypes, DebugTy) {
  Context ctx;
  TypeRef t = ty(ctx, "f32", {C(4), N("n")});
  EXPECT_EQ(debug_ty(*t), "Ty { dtype: \"f32\", shape: [Concrete(4), Named(\"n\")] }");
  TypeRef odd = ty(ctx, "a\"b", {N("x\ny")});
  // Quotes and newlines in a dtype or a name come out escaped, so the debug form stays on one
  // line.
  EXPECT_EQ(debug_ty(*odd), "Ty { dtype: \"a\\\"b\", shape: [Named(\"x\\ny\")] }");
}

// ---- kind rules and their messages ------------------------------------------

TEST(Check, ViewReshape) {
  // view compares the element count of its first argument with the declared count, but only when
  // every dimension is an integer. The dtype comes from the argument. An untyped first argument,
  // or no argument, checks nothing. A scalar counts as one element, and counts are signed
  // products: [-3, 2] gives -6.
  const std::string params = "x: f32[2, 3]";
  expect_errors({
      {"counts differ", main_fn(params, "y: f32[4, 2] = view[\"a b -> b a\"](x)"),
       {"main/y: view reshapes 6 elements to 8"}},
      {"counts equal", main_fn(params, "y: f32[3, 2] = view(x)"), {}},
      {"named declared dim", main_fn(params, "y: f32[n, 2] = view(x)"), {}},
      {"dtype taken from the argument", main_fn(params, "y: i32[6] = view(x)"),
       {"main/y: declared Ty { dtype: \"i32\", shape: [Concrete(6)] }, expected Ty { dtype: "
        "\"f32\", shape: [Concrete(6)] } " DASH " dtype: f32 vs i32"}},
      {"untyped argument", main_fn(params, "y: f32[7] = view(1, x)"), {}},
      {"no argument", main_fn(params, "y: f32[7] = view()"), {}},
      {"scalar counts one", main_fn("x: f32[]", "y: f32[1, 1] = view(x)\nz: f32[2] = view(x)"),
       {"main/z: view reshapes 1 elements to 2"}},
      {"negative sizes", main_fn("x: f32[-3, 2]", "y: f32[6] = view(x)"),
       {"main/y: view reshapes -6 elements to 6"}},
  });
}

TEST(Check, ViewCountsWrap) {
  // 2^32 * 2^32 wraps to 0; 2^32 * 2^31 wraps to the most negative value.
  Errors e = errors_of(main_fn("x: f32[4294967296, 4294967296], z: f32[4294967296, 2147483648]",
                               "y: f32[1] = view(x)\nw: f32[2] = view(z)"));
  // The checker still reports the wrapped counts as messages and does not stop at them.
  EXPECT_EQ(e, (Errors{"main/y: view reshapes 0 elements to 1",
                       "main/w: view reshapes -9223372036854775808 elements to 2"}));
}

TEST(Check, ReadIndexDtype) {
  // The index dtype must be an integer: i64 and int pass, f32 fails, and a numeric literal index
  // is skipped. The table supplies the expected dtype. Here t: f32[10, 4] with i: i64[3] expects
  // f32[3, 4].
  const std::string params = "t: f32[10, 4], i: i64[3], f: f32[3], c: int[3]";
  expect_errors({
      {"i64 index", main_fn(params, "y: f32[3, 4] = read[\"v d, s -> s d\"](t, i)"), {}},
      {"int index", main_fn(params, "y: f32[3, 4] = read(t, c)"), {}},
      {"f32 index", main_fn(params, "y: f32[3, 4] = read(t, f)"),
       {"main/y: read index dtype f32, expected integer"}},
      {"untyped index", main_fn(params, "y: f32[3, 4] = read(t, 3)"), {}},
      {"untyped table still checks the index", main_fn(params, "y: f32[3, 4] = read(0, f)"),
       {"main/y: read index dtype f32, expected integer"}},
      {"inferred from the table", main_fn(params, "y: i64[3, 4] = read(t, i)"),
       {"main/y: declared Ty { dtype: \"i64\", shape: [Concrete(3), Concrete(4)] }, expected Ty { "
        "dtype: \"f32\", shape: [Concrete(3), Concrete(4)] } " DASH " dtype: f32 vs i64"}},
  });
}

TEST(Check, MapShapes) {
  // Each typed input is compared exactly with input 0. A name against an integer is a mismatch
  // here, unlike in compare_types. Literals are skipped and do not take an input index. Every
  // differing input gets its own message, and the expected output type is that of input 0.
  const std::string params = "a: f32[4], b: f32[5], n: f32[n], c: f32[4]";
  const std::string msg45 =
      "main/y: map[add] requires all inputs to share the same shape; input 0 has shape "
      "[Concrete(4)] but input 1 has shape [Concrete(5)]. Use an explicit `tile` to broadcast first.";
  expect_errors({
      {"different sizes", main_fn(params, "y: f32[4] = map[add](a, b)"), {msg45}},
      {"name against integer is no match",
       main_fn(params, "y: f32[n] = map[add](n, a)"),
       {"main/y: map[add] requires all inputs to share the same shape; input 0 has shape "
        "[Named(\"n\")] but input 1 has shape [Concrete(4)]. Use an explicit `tile` to broadcast "
        "first."}},
      {"numbers are not counted", main_fn(params, "y: f32[4] = map[add](1, a, 2.5, b)"), {msg45}},
      {"every differing input", main_fn(params, "y: f32[4] = map[add](a, c, b, n)"),
       {"main/y: map[add] requires all inputs to share the same shape; input 0 has shape "
        "[Concrete(4)] but input 2 has shape [Concrete(5)]. Use an explicit `tile` to broadcast "
        "first.",
        "main/y: map[add] requires all inputs to share the same shape; input 0 has shape "
        "[Concrete(4)] but input 3 has shape [Named(\"n\")]. Use an explicit `tile` to broadcast "
        "first."}},
      {"shape of input 0 is inferred", main_fn(params, "y: f32[5] = map[add](a, c)"),
       {"main/y: declared Ty { dtype: \"f32\", shape: [Concrete(5)] }, expected Ty { dtype: "
        "\"f32\", shape: [Concrete(4)] } " DASH " dim 0: Concrete(4) vs Concrete(5)"}},
      {"no typed input", main_fn(params, "y: i8[9] = map[add](1, 2)"), {}},
  });
}

// A function named after a dtype casts to it. relu keeps its first input's dtype. where takes the
// first typed argument after its first: where(c, 0, i) gives i32, while where(c) infers nothing.
// The comparison names give no dtype message against f64, and the name is case-sensitive, so "GE"
// falls back to its input's dtype.
TEST(Check, MapDtype) {
  // Every map below is declared f64; the message shows the inferred dtype.
  struct Row {
    const char* function;
    const char* args;
    const char* inferred;  // nullptr: agrees with the declaration
  };
  const std::vector<Row> rows = {
      {"f32", "i", "f32"},          {"bf16", "i", "bf16"},         {"relu", "i", "i32"},
      {"where", "c, h, i", "f16"},  {"where", "c, 0, i", "i32"},   {"where", "c", nullptr},
      {"where", "0, c", "bool"},    {"ge", "i, i", nullptr},       {"gt", "i", nullptr},
      {"le", "i", nullptr},         {"lt", "i", nullptr},          {"eq", "i", nullptr},
      {"ne", "i", nullptr},         {"GE", "i", "i32"},
  };
  for (const Row& r : rows) {
    std::string body = std::string("y: f64[4] = map[") + r.function + "](" + r.args + ")";
    SCOPED_TRACE(body);
    Errors expected;
    // An empty expected list means the declaration must pass with no message at all.
    if (r.inferred)
      expected.push_back(std::string("main/y: declared Ty { dtype: \"f64\", shape: [Concrete(4)] }, "
                                     "expected Ty { dtype: \"") +
                         r.inferred + "\", shape: [Concrete(4)] } " DASH " dtype: " + r.inferred +
                         " vs f64");
    EXPECT_EQ(errors_of(main_fn("c: bool[4], h: f16[4], i: i32[4]", body)), expected);
  }
}

TEST(Check, OtherKinds) {
  const std::string params = "x: f32[2], k: i32[2]";
  // Builds the message for a dtype mismatch on a two-element output, so each row only names the
  // declared and inferred dtypes.
  auto mismatch = [](const char* declared, const char* inferred) {
    return std::string("main/y: declared Ty { dtype: \"") + declared +
           "\", shape: [Concrete(2)] }, expected Ty { dtype: \"" + inferred +
           "\", shape: [Concrete(2)] } " DASH " dtype: " + inferred + " vs " + declared;
  };
  // fold, tile and write take the dtype of their first argument, and fold infers nothing when that
  // argument is a literal. contract takes the first typed argument, here k. literal, iota and
  // random infer nothing, so any declaration passes. A declared "*" is compared as a dtype with an
  // empty shape, and later uses of y see that declared type.
  expect_errors({
      {"fold", main_fn(params, "y: i32[2] = fold[\"a b -> a\", sum](x)"), {mismatch("i32", "f32")}},
      {"tile", main_fn(params, "y: i32[2] = tile(x)"), {mismatch("i32", "f32")}},
      {"write", main_fn(params, "y: i32[2] = write[\"a -> a\", add](x, k)"), {mismatch("i32", "f32")}},
      {"fold over an untyped first argument", main_fn(params, "y: i32[2] = fold[i, add](1, x)"), {}},
      {"contract takes the first typed argument", main_fn(params, "y: f32[2] = contract(1, k, x)"),
       {mismatch("f32", "i32")}},
      {"contract with nothing typed", main_fn(params, "y: f32[2] = contract(1, 2)"), {}},
      {"literal, iota and random agree",
       main_fn(params,
               "y: * = literal([1, 2])\nz: q7[9] = iota()\nw: * = random[0.0, 1.0]()\n"
               "(v): (*[3]) = literal(1)"),
       {}},
      {"wildcard declared output is compared", main_fn("x: f32[4]", "y: * = map[relu](x)\nz: f32[4] = map[relu](y)"),
       {"main/y: declared Ty { dtype: \"*\", shape: [] }, expected Ty { dtype: \"f32\", shape: "
        "[Concrete(4)] } " DASH " dtype: f32 vs *",
        "main/z: declared Ty { dtype: \"f32\", shape: [Concrete(4)] }, expected Ty { dtype: \"*\", "
        "shape: [] } " DASH " dtype: * vs f32"}},
  });
}

// ---- scope ------------------------------------------------------------------

TEST(Check, Scope) {
  // Each unknown name is reported once per use, and literals are skipped. An output without a type
  // binds nothing, so t stays unknown, while x keeps its earlier type. Beneath a wildcard
  // parameter w, w and w.x.y resolve, but ww and x.w do not. Dimension names from any declared
  // type in the function are in scope, and param.* names always are. Outputs pair with types by
  // position, so in "c, d: f32[2]" only d is typed.
  expect_errors({
      {"unknown names", main_fn("x: f32[2]", "y: f32[2] = map[add](x, q, 3, 1.5, q)"),
       {"main/y: input 'q' not in scope", "main/y: input 'q' not in scope"}},
      {"untyped value leaves scope",
       main_fn("x: f32[2]", "t = map[relu](x, nope)\ny: f32[2] = map[relu](t)"),
       {"main/t: input 'nope' not in scope", "main/y: input 't' not in scope"}},
      {"wildcard roots", main_fn("x: f32[2], w: *", "y: f32[2] = map[add](x, w, w.x, w.x.y, ww, x.w)"),
       {"main/y: input 'ww' not in scope", "main/y: input 'x.w' not in scope"}},
      {"dimension names, also of later outputs",
       main_fn("x: f32[n, d.k]", "y: f32[2] = tile(x, n, d.k, m, d)\nz: f32[m] = iota()"),
       {"main/y: input 'd' not in scope"}},
      {"param names are accepted", main_fn("x: f32[2]", "y: f32[2] = map[add](x, param.q)"), {}},
      {"untyped first output, typed second",
       main_fn("x: f32[2]", "(a, b): (f32[9]) = map[relu](x)\n"
                            "c, d: f32[2] = map[relu](x, zz)\ne: f32[2] = map[relu](d)\n"
                            "g: f32[2] = map[relu](c)"),
       {"main/a: declared Ty { dtype: \"f32\", shape: [Concrete(9)] }, expected Ty { dtype: "
        "\"f32\", shape: [Concrete(2)] } " DASH " dim 0: Concrete(2) vs Concrete(9)",
        "main/c: input 'zz' not in scope", "main/g: input 'c' not in scope"}},
      {"declared type enters even when it disagrees",
       main_fn("x: f32[2]", "y: i32[2] = map[relu](x)\nz: f32[2] = map[relu](y)"),
       {"main/y: declared Ty { dtype: \"i32\", shape: [Concrete(2)] }, expected Ty { dtype: "
        "\"f32\", shape: [Concrete(2)] } " DASH " dtype: f32 vs i32",
        "main/z: declared Ty { dtype: \"f32\", shape: [Concrete(2)] }, expected Ty { dtype: "
        "\"i32\", shape: [Concrete(2)] } " DASH " dtype: i32 vs f32"}},
      {"types beyond the outputs name dimensions but bind nothing",
       main_fn("x: f32[2]", "(a): (f32[2], f32[q]) = map[relu](x)\nb: f32[2] = map[relu](a, q, x)"),
       {}},
      {"untyped output keeps an earlier type",
       main_fn("x: f32[2]", "x = map[relu](x)\ny: f32[2] = map[relu](x)"), {}},
      {"scopes are per function",
       "f(a: f32[2]) -> () {\n  b: f32[2] = map[relu](a)\n}\n"
       "g(c: f32[2]) -> () {\n  d: f32[2] = map[relu](b, a, c)\n}\n",
       {"g/d: input 'b' not in scope", "g/d: input 'a' not in scope"}},
  });
}

TEST(Check, ScopesOfLongFunctions) {
  // Scopes of hundreds of names, one function after another: every name of a
  // long function stays visible to its end, none reaches the next function,
  // and a later output of a known name replaces its type.
  std::string src = "big(v0: f32[2]) -> (v299: f32[2], v0: f32[3]) {\n";
  // v_i reads v_{i-1} and v_{i/2}, so names declared far back in the function must still be in
  // scope.
  for (int i = 1; i < 300; ++i) {
    src += "  v" + std::to_string(i) + ": f32[2] = map[add](v" + std::to_string(i - 1) + ", v" +
           std::to_string(i / 2) + ")\n";
  }
  // Gives v0 a new type, so the return v0: f32[3] agrees while the parameter was f32[2].
  src += "  v0: f32[3] = iota()\n}\n";
  src += "small(x: f32[2]) -> (v1: f32[2]) {\n  y: f32[2] = map[add](x, v7)\n}\n";
  // The substring ends where small begins, so it is the whole of big. Renaming its first three
  // bytes gives a second long function that adds no messages.
  std::string again = src.substr(0, src.find("small("));  // the long function again
  again.replace(0, 3, "big2");
  src += again;
  EXPECT_EQ(errors_of(src), (Errors{"small/y: input 'v7' not in scope",
                                    "small: return 'v1' not found in env"}));
}

TEST(Check, WildcardParamDimsAreNotNamesButWildcardReturnDimsAre) {
  // Parses with plain "*" types, then swaps in wildcard types carrying named dimensions that the
  // parser would not accept.
  Module m = parse_source("main(w: *) -> (r: *) {\n  y: f32[2] = map[relu](a, b)\n}\n");
  Function* fn = m.functions.find("main");
  Context& ctx = m.ctx();
  fn->params = ctx.list({Param{fn->params[0].name, ty(ctx, "*", {N("a"), N("param.p")})}});
  fn->returns = ctx.list({Param{fn->returns[0].name, ty(ctx, "*", {N("b"), N("param.q")})}});
  CheckReport r = check_module(m);
  // Only a is reported, so the return's dimension b entered scope and the parameter's did not. For
  // the same reason only param.q is recorded.
  EXPECT_EQ(r.errors, Errors{"main/y: input 'a' not in scope"});
  EXPECT_EQ(r.constraints.params, (std::set<std::string>{"param.q"}));
}

TEST(Check, Returns) {
  // Each return is looked up in the function's final scope and compared there. A named return
  // dimension agrees with an integer, and a wildcard return is skipped. A wildcard parameter and
  // an untyped output bind nothing, so returning either of them is reported as not found.
  expect_errors({
      {"agrees", "f(x: f32[2]) -> (x: f32[n]) {}\n", {}},
      {"not found", "f(x: f32[2]) -> (y: f32[2]) {}\n", {"f: return 'y' not found in env"}},
      {"wrong type", "f(x: f32[2]) -> (x: f32[3], x: i8[2]) {}\n",
       {"f: return 'x' dim 0: Concrete(2) vs Concrete(3)", "f: return 'x' dtype: f32 vs i8"}},
      {"wildcard return is skipped", "f(x: f32[2]) -> (y: *) {}\n", {}},
      {"wildcard parameter is not typed", "f(w: *) -> (w: f32[2]) {}\n",
       {"f: return 'w' not found in env"}},
      {"output replaces a parameter",
       "f(x: f32[2]) -> (x: f32[3]) {\n  x: f32[3] = iota()\n  y: f32[3] = map[relu](x)\n}\n", {}},
      {"untyped output does not count", "f() -> (y: f32[2]) {\n  y = iota()\n}\n",
       {"f: return 'y' not found in env"}},
  });
}

TEST(Check, ParamsRecorded) {
  // param.* names are recorded from parameter and return types, from declared output types, from
  // the inputs of typed ops, and from loop counts of typed ops. They are not recorded when used as
  // an output name, when they are the loop count of an untyped op, or when they sit in types
  // beyond the outputs. The set holds each name once.
  const char* src =
      "main(x: f32[param.b, n], w: *) -> (r: f32[param.r], s: *) {\n"
      "  a = iota()\n"
      "  b, c: f32[param.out] = map[relu](param.arg, x)\n"
      "  param.typed: f32[2] = iota()\n"
      "  d: f32[2] = map[relu](param.typed)\n"
      "  e: f32[2] = loop[body, param.steps](x)\n"
      "  f = loop[body, param.untyped_steps](x)\n"
      "  g: f32[2] = loop[body, 3](x)\n"
      "  (h): (f32[2], f32[param.beyond_outputs]) = iota()\n"
      "}\n"
      "body(x: f32[param.b, n]) -> () {}\n";
  CheckReport r = check(src);
  EXPECT_EQ(r.constraints.params,
            (std::set<std::string>{"param.arg", "param.b", "param.out", "param.r", "param.steps"}));
}

TEST(Check, ModuleOrderAndKeys) {
  // An empty module gives a report equal to a default one.
  EXPECT_EQ(check(""), CheckReport{});
  // Messages follow the function map's order and use its keys.
  Module src = parse_source(
      "zz() -> (q: f32[]) {}\n"
      "aa(x: f32[2]) -> () {\n  y: f32[2] = map[relu](nope)\n}\n");
  Module m;
  // Copies the functions in the map's order under new keys. The messages then follow that order,
  // zz before the renamed aa, and carry the key rather than the original name.
  for (const auto& [key, fn] : src.functions) m.functions.insert(key == "aa" ? "renamed" : key, fn);
  EXPECT_EQ(check_module(m).errors,
            (Errors{"zz: return 'q' not found in env", "renamed/y: input 'nope' not in scope"}));
}

TEST(Check, MessagesOfOneOpComeInOrder) {
  const char* src =
      "g(a: f32[4], b: f32[4]) -> () {}\n"
      "k(a: f32[3]) -> () {}\n"
      "main(x: f32[8, 5], w: *) -> () {\n"
      "  y: f32[1] = call[k](w.q)\n"
      "  v: f32[1] = call[unknown](w.q)\n"
      "  z: f32[1] = call[g](x, w.q, nope)\n"
      "}\n";
  // Within one op, scope messages come first, then argument mismatches, then weight conflicts. w.q
  // was typed f32[3] by the call to k, and the unknown callee typed nothing. The batched argument
  // message uses plain integers.
  EXPECT_EQ(errors_of(src),
            (Errors{"main/z: input 'nope' not in scope",
                    "main/z: arg 0 'a' " DASH " dim 0: 5 vs 4",
                    "main/z: weight 'w.q' used with conflicting types: TensorType { dtype: \"f32\", "
                    "shape: [Concrete(3)] } vs TensorType { dtype: \"f32\", shape: [Concrete(4)] }"}));
}

TEST(Check, MalformedOperationFails) {
  // The outputs do not fit the types listed. The earlier a and b ops show that checking then
  // throws, instead of returning the messages already collected.
  for (const char* body : {"(): () = iota()", "(y): () = iota()", "(y, z): () = call[g](x)"}) {
    SCOPED_TRACE(body);
    try {
      check(main_fn("x: f32[2]", std::string("a: f32[2] = iota()\nb: f32[2] = map[relu](nope)\n") + body));
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f.message(), "index out of bounds: the len is 0 but the index is 0");
    }
  }
}

// ---- calls and weights ------------------------------------------------------

TEST(CheckCall, Arguments) {
  const std::string callees =
      "g(a: f32[4], b: f32[3]) -> () {}\n"
      "h(a: f32[2, 3], b: f32[3]) -> () {}\n"
      "s(a: f32[], b: *) -> () {}\n";
  // Puts the callee definitions before main so that every call has a target.
  auto call = [&](const char* params, const char* op) {
    return callees + main_fn(params, op);
  };
  // Cases named batched all have an argument with more dimensions than its parameter. Then leading
  // dimensions are skipped, trailing ones compare as integers, names are ignored, and too few
  // dimensions read "rank: a < b". In plain mode the reason comes from compare_types. Arguments
  // pair with parameters by position only. An unknown or untyped call checks nothing. The result
  // has the declared type, and loop and cache are checked against functions named in their
  // brackets.
  expect_errors({
      {"batched, fits", call("p: f32[8, 4], q: f32[3]", "y: f32[1] = call[g](p, q)"), {}},
      {"batched, integer differs", call("p: f32[8, 5], q: f32[3]", "y: f32[1] = call[g](p, q)"),
       {"main/y: arg 0 'a' " DASH " dim 0: 5 vs 4"}},
      {"batched mode reaches every argument", call("p: f32[8, 4], q: f32[5]", "y: f32[1] = call[g](p, q)"),
       {"main/y: arg 1 'b' " DASH " dim 0: 5 vs 3"}},
      {"plain mode", call("q: f32[5]", "y: f32[1] = call[g](1, q)"),
       {"main/y: arg 1 'b' " DASH " dim 0: Concrete(5) vs Concrete(3)"}},
      {"batched rank", call("p: f32[3], q: f32[5, 3]", "y: f32[1] = call[h](p, q)"),
       {"main/y: arg 0 'a' " DASH " rank: 1 < 2"}},
      {"plain rank", call("p: f32[3]", "y: f32[1] = call[h](p)"),
       {"main/y: arg 0 'a' " DASH " rank: 1 vs 2"}},
      {"batched dtype", call("p: i32[8, 4], q: f32[3]", "y: f32[1] = call[g](p, q)"),
       {"main/y: arg 0 'a' " DASH " dtype: i32 vs f32"}},
      {"batched ignores names", call("p: f32[8, n], q: f32[m]", "y: f32[1] = call[g](p, q)"), {}},
      {"batched signed integers", call("p: f32[2, -7]", "y: f32[1] = call[g](p)"),
       {"main/y: arg 0 'a' " DASH " dim 0: -7 vs 4"}},
      {"empty parameter shape takes any shape", call("p: f32[2, 9], q: i8[3]", "y: f32[1] = call[s](p, q)"), {}},
      {"empty parameter shape still checks dtype", call("p: i8[2, 9]", "y: f32[1] = call[s](p)"),
       {"main/y: arg 0 'a' " DASH " dtype: i8 vs f32"}},
      {"surplus arguments and parameters are not compared",
       call("p: i8[4], q: i8[3]", "y: f32[1] = call[g](1, 2.0, p, q)\nz: f32[1] = call[g](1)"), {}},
      {"unknown target infers nothing", call("p: i8[4]", "y: f32[1] = call[nothere](p)"), {}},
      {"result is the declared type", call("p: f32[4]", "y: i32[7] = call[g](p)\nz: i32[7] = map[relu](y)"), {}},
      {"untyped call is not checked", call("p: i32[4]", "y = call[g](p)"), {}},
      {"loop checks its target", call("p: i32[4]", "y: f32[1] = loop[g, 3](p)"),
       {"main/y: arg 0 'a' " DASH " dtype: i32 vs f32"}},
      {"cache checks its init function", call("p: i32[4]", "y: f32[1] = cache[kv.*, g, h](p)"),
       {"main/y: arg 0 'a' " DASH " dtype: i32 vs f32"}},
      {"call output may be a wildcard", call("p: f32[4]", "y: * = call[g](p)"), {}},
  });
}

TEST(CheckCall, Weights) {
  // An argument under the wildcard w records the callee parameter's type as a weight of the
  // caller. A wildcard parameter (c), the bare root w, an untyped call (u) and an out-of-scope
  // name record nothing. A second, different type for w.q conflicts.
  const char* src =
      "g(a: f32[4], b: f32[3], c: *) -> () {}\n"
      "eight(a: f32[8]) -> () {}\n"
      "main(w: *, x: f32[2]) -> () {\n"
      "  y: f32[1] = call[g](w.q, w.k, w.any)\n"
      "  z: f32[1] = call[eight](w.q)\n"
      "  v: f32[1] = call[g](w.q, x.k, w)\n"
      "  u = call[eight](w.k)\n"
      "  t: f32[1] = call[g](ww.q, 4)\n"
      "}\n";
  CheckReport r = check(src);
  EXPECT_EQ(r.errors,
            (Errors{"main/z: weight 'w.q' used with conflicting types: TensorType { dtype: \"f32\", "
                    "shape: [Concrete(4)] } vs TensorType { dtype: \"f32\", shape: [Concrete(8)] }",
                    "main/v: input 'x.k' not in scope", "main/t: input 'ww.q' not in scope"}));
  Context ctx;
  std::map<std::string, TypeRef> main_weights = {
      {"w.k", ty(ctx, "f32", {C(3)})},
      {"w.q", ty(ctx, "f32", {C(4)})},
  };
  // Only main appears, with its two weights. The types come from the first call: w.q f32[4] and
  // w.k f32[3].
  EXPECT_EQ(r.constraints.weights, (std::map<std::string, std::map<std::string, TypeRef>>{
                                       {"main", main_weights}}));
}

TEST(CheckCall, WeightConflictComparesExactly) {
  // Names that the type comparison would accept still conflict as weights.
  const char* src =
      "p(a: f32[n]) -> () {}\n"
      "q(a: f32[4]) -> () {}\n"
      "r(a: f32[n]) -> () {}\n"
      "main(w: *) -> () {\n"
      "  y: f32[1] = call[p](w.a)\n"
      "  z: f32[1] = call[q](w.a)\n"
      "  v: f32[1] = call[r](w.a)\n"
      "}\n";
  EXPECT_EQ(errors_of(src),
            (Errors{"main/z: weight 'w.a' used with conflicting types: TensorType { dtype: \"f32\", "
                    "shape: [Named(\"n\")] } vs TensorType { dtype: \"f32\", shape: [Concrete(4)] }"}));
}

TEST(Check, ReportIsSortedByBytes) {
  // Both sets are ordered by bytes. Uppercase sorts before lowercase, and '.' sorts before
  // letters, so param.a.b comes before param.ab. The callers come out as Beta, alpha, zeta, not in
  // module order.
  const char* src =
      "zeta(w: *) -> (r: f32[param.z]) {\n"
      "  y: f32[1] = call[leaf](w.b)\n"
      "  z: f32[1] = call[leaf](w.a.b)\n"
      "  v: f32[1] = call[leaf](w.B)\n"
      "  u: f32[1] = call[leaf](w.ab)\n"
      "  t: f32[1] = call[leaf](w.a)\n"
      "}\n"
      "alpha(w: *) -> () {\n  y: f32[param.a.b] = call[leaf](w.x, param.ab, param.B)\n}\n"
      "Beta(w: *) -> () {\n  y: f32[param.a] = call[leaf](w.x)\n}\n"
      "leaf(a: f32[]) -> () {}\n";
  CheckReport r = check(src);
  std::vector<std::string> params(r.constraints.params.begin(), r.constraints.params.end());
  EXPECT_EQ(params, (std::vector<std::string>{"param.B", "param.a", "param.a.b", "param.ab", "param.z"}));
  std::vector<std::string> callers, zeta;
  for (const auto& [k, inner] : r.constraints.weights) callers.push_back(k);
  for (const auto& [k, t] : r.constraints.weights.at("zeta")) zeta.push_back(k);
  EXPECT_EQ(callers, (std::vector<std::string>{"Beta", "alpha", "zeta"}));
  EXPECT_EQ(zeta, (std::vector<std::string>{"w.B", "w.a", "w.a.b", "w.ab", "w.b"}));
}

TEST(Check, ModuleWithProblemsReturnsAReport) {
  // The report gathers every kind of message without throwing. The recursive call compares a's
  // declared f32[4, 2] with x: f32[2, 3] in plain mode. w.p meets the wildcard parameter w, so no
  // weight is recorded.
  const char* src =
      "main(x: f32[2, 3], w: *) -> (y: f32[9], missing: f32[]) {\n"
      "  a: f32[4, 2] = view(x)\n"
      "  b: i32[2, 3] = map[relu](x, ghost)\n"
      "  y: f32[9] = call[main](a, w.p)\n"
      "}\n";
  CheckReport r;
  ASSERT_NO_THROW(r = check(src));
  EXPECT_EQ(r.errors,
            (Errors{"main/a: view reshapes 6 elements to 8",
                    "main/b: input 'ghost' not in scope",
                    "main/b: declared Ty { dtype: \"i32\", shape: [Concrete(2), Concrete(3)] }, "
                    "expected Ty { dtype: \"f32\", shape: [Concrete(2), Concrete(3)] } " DASH
                    " dtype: f32 vs i32",
                    "main/y: arg 0 'x' " DASH " dim 0: Concrete(4) vs Concrete(2)",
                    "main: return 'missing' not found in env"}));
  EXPECT_TRUE(r.constraints.weights.empty());
}

// ---- the bound of the report ---------------------------------------------------

// N ops whose declared shape disagrees with an input of N dimensions: each
// message holds the input's shape, so the report grows as N * N.
std::string square_report_source(int n) {
  // With n = 3 the input is f32[1, 1, 1], and each of the three ops disagrees with its declared
  // f32[2].
  std::string dims = "1";
  for (int i = 1; i < n; ++i) dims += ", 1";
  std::string s = "main(x: f32[" + dims + "]) -> () {\n";
  for (int i = 0; i < n; ++i) s += "  y" + std::to_string(i) + ": f32[2] = map[f](x)\n";
  return s + "}\n";
}

// Counted in bytes of the written report: the checker counts its messages
// as it makes them (escapes included), the writer all it writes.
TEST(CheckReportBound, RefusedOncePassed) {
  // A function key the JSON form escapes: a quote, a backslash, a control
  // byte and a tab, in every message's label.
  std::string json = write_module_json(parse_source(square_report_source(40)));
  // Every quoted "main" in the JSON becomes an escaped key, so after reading, the function key
  // holds bytes that must be escaped again in every message label.
  const std::string key = "\"main\"";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at))
    json.replace(at, key.size(), "\"m\\\"\\\\\\u0001\\t\""), at += key.size();
  const Module m = read_module_json(json);
  const CheckReport full = check_module(m);
  ASSERT_EQ(full.errors.size(), 40u);
  ASSERT_EQ(full.errors[0].substr(0, 6), "m\"\\\x01\t/");
  const std::string text = write_check_report_json(full);

  // The messages with a comma each, as the written report holds them.
  const std::size_t head = std::string_view("{\"errors\":[").size();
  // The text between "[" and "]" holds the messages with a comma between each pair. Adding one
  // counts a comma after the last one too. For example, two quoted messages of 3 bytes written as
  // 7 bytes give 8 = 2 * (3 + 1).
  const std::size_t messages = text.find("],\"constraints\"") - head + 1;
  // A bound equal to the messages' byte count is met exactly and passes. One byte less fails, and
  // so does a small bound.
  EXPECT_EQ(check_module(m, messages).errors, full.errors);
  for (const std::uint64_t bound : {messages - 1, std::size_t{1000}})
    EXPECT_EQ(failure_of([&] { (void)check_module(m, bound); }),
              "check report exceeds " + std::to_string(bound) + " bytes");

  // The writer's bound is checked the same way: the full length passes and one byte less fails.
  EXPECT_EQ(write_check_report_json(full, text.size()), text);
  EXPECT_EQ(failure_of([&] { (void)write_check_report_json(full, text.size() - 1); }),
            "check report exceeds " + std::to_string(text.size() - 1) + " bytes");
  // Only the report's own bytes count, not what the buffer held before.
  TextBuffer out(0);
  // The buffer already holds bytes, yet a bound of exactly the report's length succeeds.
  out += "[1,";
  write_check_report_json(full, out, text.size());
  EXPECT_EQ(out.view(), "[1," + text);

  // The message names kMaxCheckReportBytes by its value.
  EXPECT_EQ(failure_of([] { fail_check_report_size(kMaxCheckReportBytes); }),
            "check report exceeds 1073741824 bytes");
}

// Weights make no message, but each is written with its type: N weights of
// a type of N dimensions grow the report as N * N too.
TEST(CheckReportBound, WeightsCountAsWritten) {
  // Forty weights, each typed with forty dimensions, so the weights alone make the written report
  // grow as the square.
  std::string dims = "1";
  for (int i = 1; i < 40; ++i) dims += ", 1";
  std::string source = "g(w: f32[" + dims + "]) -> () {}\nmain(weights: *) -> () {\n";
  for (int i = 0; i < 40; ++i)
    source += "  y" + std::to_string(i) + ": f32[2] = call[g](weights.k" + std::to_string(i) + ")\n";
  const CheckReport r = check(source + "}\n");
  // Weights produce no messages, so only the writer's bound can refuse this report.
  ASSERT_TRUE(r.errors.empty());
  ASSERT_EQ(r.constraints.weights.at("main").size(), 40u);
  const std::string text = write_check_report_json(r);
  EXPECT_EQ(write_check_report_json(r, text.size()), text);
  // Half the length fails, so the weights' written types are counted against the bound.
  EXPECT_EQ(failure_of([&] { (void)write_check_report_json(r, text.size() / 2); }),
            "check report exceeds " + std::to_string(text.size() / 2) + " bytes");
}

}  // namespace
}  // namespace quarvel
