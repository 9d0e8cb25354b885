#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/ast.h"
#include "core/numtext.h"
#include "core/text_hash.h"

namespace quarvel {
namespace {

TEST(QuotedText, Escapes) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"f32", R"("f32")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},         // printable non-ASCII stays
      {"e\xcc\x81", R"("e\u{301}")"},              // combining acute accent extends a grapheme
      {"\xe2\x80\x8b", R"("\u{200b}")"},           // zero width space: format character
      {"\xc2\xa0", R"("\u{a0}")"},                 // no-break space: a separator other than space
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},        // CJK
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xee\x80\x80", R"("\u{e000}")"},           // private use
      {"\x0c", R"("\u{c}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text), c.expected) << c.expected;
}

TEST(DebugForm, DimsAndTypes) {
  EXPECT_EQ(debug_dim(Dim::concrete(4)), "Concrete(4)");
  EXPECT_EQ(debug_dim(Dim::concrete(-1)), "Concrete(-1)");
  EXPECT_EQ(debug_dim(Dim::concrete(std::numeric_limits<std::int64_t>::min())),
            "Concrete(-9223372036854775808)");
  EXPECT_EQ(debug_dim(Dim::named("...")), R"(Named("..."))");
  EXPECT_EQ(debug_dim(Dim::named("a\"\n")), R"(Named("a\"\n"))");
  Context ctx;
  EXPECT_EQ(debug_tensor_type(*ctx.type("f32", {Dim::concrete(4), Dim::named("n")})),
            R"(TensorType { dtype: "f32", shape: [Concrete(4), Named("n")] })");
  EXPECT_EQ(debug_tensor_type(*ctx.type("*", {})), R"(TensorType { dtype: "*", shape: [] })");
  const Dim two[] = {Dim::concrete(2)};
  EXPECT_EQ(debug_type_record("Ty", "e\xcc\x81", two),
            R"(Ty { dtype: "e\u{301}", shape: [Concrete(2)] })");
}

TEST(OrderedMap, ReplaceKeepsFirstPosition) {
  // Cross the size at which the map starts hashing, to cover both lookups.
  for (int extra : {0, 40}) {
    OrderedMap<int, std::string> m;
    m.insert("a", 1);
    m.insert("b", 2);
    for (int i = 0; i < extra; ++i) m.insert("k" + std::to_string(i), i);
    EXPECT_FALSE(m.insert("a", 3));
    ASSERT_EQ(m.size(), 2u + extra);
    EXPECT_EQ(m.at_position(0).first, "a");
    EXPECT_EQ(m.at_position(0).second, 3);
    EXPECT_EQ(*m.find("b"), 2);
    EXPECT_EQ(m.find("c"), nullptr);
    OrderedMap<int, std::string> copy = m;
    copy.insert("b", 9);
    EXPECT_EQ(*m.find("b"), 2);
    EXPECT_EQ(*copy.find("b"), 9);
  }
}

TEST(KindWords, TagsRoundTrip) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    EXPECT_EQ(kind_tag(kKindWords[i]), static_cast<OpTag>(i));
    EXPECT_EQ(op_tag(empty_kind(static_cast<OpTag>(i))), static_cast<OpTag>(i));
  }
  for (std::string_view other : {"View", "", "v", "vie", "viewx", "maq", "loop ", "cach"})
    EXPECT_EQ(kind_tag(other), std::nullopt) << other;
  EXPECT_EQ(kind_word(OpKind{Cache{}}), "cache");
}

TEST(Context, TypesAreInternedAndTextsCopied) {
  Context ctx;
  std::string dtype = "f32", dim = "batch";
  TypeRef a = ctx.type(dtype, {Dim::named(dim), Dim::concrete(4)});
  dtype = "xxx";
  dim = "xxxxx";
  TypeRef b = ctx.type("f32", {Dim::named("batch"), Dim::concrete(4)});
  EXPECT_EQ(a.get(), b.get());  // one type per context
  EXPECT_EQ(debug_tensor_type(*a), R"(TensorType { dtype: "f32", shape: [Named("batch"), Concrete(4)] })");
  EXPECT_NE(ctx.type("f32", {Dim::named("batch")}).get(), a.get());
  EXPECT_NE(ctx.type("f16", {Dim::named("batch"), Dim::concrete(4)}).get(), a.get());
  EXPECT_NE(ctx.type("f32", {Dim::concrete(4), Dim::named("batch")}).get(), a.get());

  Context other;  // equal by content across contexts
  EXPECT_EQ(other.type("f32", {Dim::named("batch"), Dim::concrete(4)}), a);
  EXPECT_FALSE(TypeRef() == a);
  EXPECT_EQ(TypeRef(), TypeRef(std::nullopt));

  // Lists and texts are copies; large lists get room of their own.
  std::vector<Atom> atoms(100000, Atom::integer(7));
  List<Atom> list = ctx.list(atoms);
  atoms.assign(atoms.size(), Atom::integer(0));
  ASSERT_EQ(list.size(), 100000u);
  EXPECT_EQ(list.back(), Atom::integer(7));
  std::string name = "h0";
  Text copy = ctx.text(name);
  name[0] = 'x';
  EXPECT_EQ(copy, "h0");
  EXPECT_GE(ctx.bytes_reserved(), 100000 * sizeof(Atom));

  // Room that ends inside an alignment gap is not room: the value goes to a
  // new chunk (the sanitizers see a write past the end otherwise).
  Context tight;
  char* bytes = tight.allocate<char>(4095);
  std::memset(bytes, 1, 4095);
  for (int i = 0; i < 3; ++i) {
    auto* word = tight.allocate<std::uint64_t>(1);
    *word = 7;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(word) % alignof(std::uint64_t), 0u);
  }
}

// Heads compare by their fields wherever their texts are stored, and heads
// that differ (down to the sign of a zero or the nesting of a literal) are
// unequal; also across contexts.
TEST(Context, HeadsCompareByContent) {
  Context ctx;
  const std::string pattern = "b s d -> b d";
  EXPECT_EQ(ctx.head(Fold{ctx.text(pattern), "add"}), ctx.head(Fold{ctx.text(pattern), ctx.text("add")}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto I = [](std::int64_t n) { return LiteralValue::integer(n); };
  const auto F = [](double x) { return LiteralValue::real(x); };
  // [[1], 2.5] built twice, and the same numbers nested otherwise.
  const auto nested = [&] {
    return LiteralValue::list(ctx.list<LiteralValue>({LiteralValue::list(ctx.list<LiteralValue>({I(1)})), F(2.5)}));
  };
  const LiteralValue flat = LiteralValue::list(ctx.list<LiteralValue>({I(1), F(2.5)}));
  const Axes h2(ctx.list<Axis>({Axis{"h", 2}}));
  const Axes h3(ctx.list<Axis>({Axis{"h", 3}}));
  const Comments note = ctx.list<Text>({"// note"});
  struct Case {
    const char* what;
    OpKind a, b;
    Comments comments_b;
    bool same;
  } cases[] = {
      {"random", Random{0.0, 1.0}, Random{0.0, 1.0}, {}, true},
      {"zero and negative zero", Random{0.0, 1.0}, Random{-0.0, 1.0}, {}, false},
      {"the same NaN", Random{nan, 1.0}, Random{nan, 1.0}, {}, true},
      {"a literal built twice", Literal{nested()}, Literal{nested()}, {}, true},
      {"a literal nested otherwise", Literal{nested()}, Literal{flat}, {}, false},
      {"literal zeros", Literal{F(0.0)}, Literal{F(-0.0)}, {}, false},
      {"an integer and a float", Literal{I(1)}, Literal{F(1.0)}, {}, false},
      {"no extend and an empty one", Cache{"k", "i", std::nullopt}, Cache{"k", "i", ""}, {}, false},
      {"axes", View{"a -> a", h2}, View{"a -> a", h3}, {}, false},
      {"loop counts", Loop{"f", LoopCount::concrete(2)}, Loop{"f", LoopCount::named("2")}, {}, false},
      {"comments", Iota{}, Iota{}, note, false},
      {"kinds", Read{"a"}, Contract{"a"}, {}, false},
  };
  for (const Case& c : cases) {
    const HeadRef a = ctx.head(c.a);
    const HeadRef b = ctx.head(c.b, c.comments_b);
    EXPECT_EQ(a == b, c.same) << c.what;
    EXPECT_EQ(*a == *b, c.same) << c.what;
    Context other;
    EXPECT_EQ(other.head(c.b, c.comments_b) == a, c.same) << c.what;
  }

  // A literal nested far deeper than the parser allows is compared without
  // recursion.
  LiteralValue deep = I(0);
  for (int i = 0; i < 100000; ++i) deep = LiteralValue::list(ctx.list<LiteralValue>({deep}));
  EXPECT_EQ(ctx.head(Literal{deep}), ctx.head(Literal{deep}));
}

// Texts of every length to past two words: equal, or apart in one byte at
// any place, or of other lengths.
TEST(TextHash, SameTextAtEveryLengthAndPlace) {
  for (std::size_t n = 0; n <= 20; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a += static_cast<char>('a' + i % 26);
    const std::string copy = a;
    EXPECT_TRUE(same_text(a, copy)) << n;
    EXPECT_FALSE(same_text(a, a + "x")) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = '#';
      EXPECT_FALSE(same_text(a, b)) << n << " " << at;
    }
  }
}

// The text hash before it was keyed, for eight-byte texts (both of its loads
// were the whole text): what an input could aim its names at.
std::uint64_t unkeyed_hash8(std::string_view text) {
  std::uint64_t a;
  std::memcpy(&a, text.data(), 8);
  const unsigned __int128 m =
      static_cast<unsigned __int128>(a ^ 0x9e3779b97f4a7c15ull) * (a ^ 8 ^ 0xe7037ed1a0b428dbull);
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// `count` eight-letter names; with `mask`, only those whose unkeyed hash has
// none of its bits.
std::vector<std::string> eight_letter_names(std::size_t count, std::uint64_t mask, unsigned seed) {
  std::vector<std::string> names;
  std::uint64_t state = seed;
  while (names.size() < count) {
    std::string name(8, 'a');
    for (char& c : name) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>('a' + (state >> 33) % 26);
    }
    if (mask == 0 || (unkeyed_hash8(name) & mask) == 0) names.push_back(name);
  }
  return names;
}

// Slots probed to insert every name into a linear-probing table of `slots`
// (a power of two), which is how the parser's and the passes' own tables
// probe.
template <class Hash>
std::size_t linear_probes(const std::vector<std::string>& names, std::size_t slots, Hash hash) {
  std::vector<bool> used(slots);
  std::size_t probes = 0;
  for (const std::string& name : names) {
    std::size_t i = hash(name) & (slots - 1);
    for (++probes; used[i]; ++probes) i = (i + 1) & (slots - 1);
    used[i] = true;
  }
  return probes;
}

// Comparisons that finding every name takes in a standard set: the sum over
// its buckets of the square of their sizes.
std::size_t bucket_comparisons(const std::vector<std::string>& names) {
  TextViewSet set(names.begin(), names.end());
  std::size_t sum = 0;
  for (std::size_t b = 0; b < set.bucket_count(); ++b) sum += set.bucket_size(b) * set.bucket_size(b);
  return sum;
}

// Names that all shared one run of slots under the unkeyed hash cost the
// tables what random names cost under the keyed one.
TEST(TextHash, CraftedNamesCostWhatRandomNamesCost) {
  constexpr std::size_t kNames = 2000;
  constexpr std::size_t kSlots = 4096;
  const std::vector<std::string> crafted = eight_letter_names(kNames, kSlots - 1, 1);
  const std::vector<std::string> random = eight_letter_names(kNames, 0, 2);
  // The fixture does collide under the old hash: every name starts in slot 0.
  EXPECT_GT(linear_probes(crafted, kSlots, unkeyed_hash8),
            100 * linear_probes(random, kSlots, unkeyed_hash8));
  const auto keyed = [](std::string_view t) { return text_hash(t); };
  EXPECT_LT(linear_probes(crafted, kSlots, keyed), 2 * linear_probes(random, kSlots, keyed));
  EXPECT_LT(bucket_comparisons(crafted), 2 * bucket_comparisons(random));
}

// SipHash over a key, byte by byte as its paper states it, with `c` rounds a
// word and `d` to finish.
std::uint64_t plain_siphash(const detail::HashKey& key, std::string_view m, int c, int d) {
  detail::Sip s(key);
  const auto word = [&](std::uint64_t w) {
    s.v3 ^= w;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= w;
  };
  std::size_t i = 0;
  for (; i + 8 <= m.size(); i += 8) {
    std::uint64_t w = 0;
    for (std::size_t j = 0; j < 8; ++j) w |= std::uint64_t{static_cast<unsigned char>(m[i + j])} << (8 * j);
    word(w);
  }
  std::uint64_t last = std::uint64_t{m.size()} << 56;
  for (std::size_t j = 0; i + j < m.size(); ++j)
    last |= std::uint64_t{static_cast<unsigned char>(m[i + j])} << (8 * j);
  word(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The round is SipHash's (the published SipHash-2-4 vectors for the key
// 00..0f), and text_hash, which reads the last word in at most two loads,
// is SipHash-1-3 of every length, bytes above 0x7f included.
TEST(TextHash, IsSipHash13) {
  const detail::HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  EXPECT_EQ(plain_siphash(key, "", 2, 4), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(plain_siphash(key, std::string(1, '\0'), 2, 4), 0x74f839c593dc67fdull);
  std::string text;
  for (int n = 0; n <= 40; ++n) {
    EXPECT_EQ(text_hash(text), plain_siphash(detail::hash_key(), text, 1, 3)) << n;
    text.push_back(static_cast<char>(n % 3 == 0 ? 0x80 + n : 'a' + n % 26));
  }
  // Words hash as their little-endian bytes do, given at once or one by one.
  constexpr std::uint64_t w0 = 0x0123456789abcdefull, w1 = 0, w2 = ~std::uint64_t{0};
  std::string bytes;
  WordsHasher fed;
  for (const std::uint64_t w : {w0, w1, w2}) {
    bytes.append(reinterpret_cast<const char*>(&w), sizeof w);
    fed.add(w);
  }
  EXPECT_EQ(words_hash({w0, w1, w2}), plain_siphash(detail::hash_key(), bytes, 1, 3));
  EXPECT_EQ(fed.finish(), words_hash({w0, w1, w2}));
}

// The hash reads every byte and the length: texts apart in one byte, or
// only in their length, hash apart.
TEST(TextHash, EveryByteAndTheLengthCount) {
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string a(n, 'a');
    EXPECT_EQ(text_hash(a), text_hash(std::string(a))) << n;
    EXPECT_NE(text_hash(a), text_hash(a + '\0')) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = 'b';
      EXPECT_NE(text_hash(a), text_hash(b)) << n << " " << at;
    }
  }
}

TEST(NumberText, JsonFloat) {
  const double max = std::numeric_limits<double>::max();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {0.5, "0.5"}, {100.0, "100.0"},
      {123456.789, "123456.789"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"}, {9999999999999998.0, "9999999999999998.0"},
      {1e-5, "0.00001"}, {1.234e-5, "0.00001234"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"},
      {12345678901234567890.0, "1.2345678901234567e+19"}, {max, "1.7976931348623157e+308"},
      {-2.5, "-2.5"}, {3.0, "3.0"}, {1e20, "1e+20"}, {1e100, "1e+100"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_float_text(c.value), c.text) << c.text;
}

TEST(NumberText, PrinterFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {-2.5, "-2.5"}, {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "0.0000001"},
      {1e16, "10000000000000000.0"}, {1e21, "1000000000000000000000.0"},
      {1e300, "1" + std::string(300, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::nan(""), "NaN.0"}, {-std::nan(""), "NaN.0"}, {inf, "inf"}, {-inf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

// The shortest digits, against the library's shortest scientific form: short
// decimals as sources write them (taken on a quicker path), their neighbours
// one unit in the last place away, and doubles of every magnitude.
TEST(NumberText, ShortestDigitsMatchTheLibrary) {
  auto library = [](double x) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    return std::string(buf, r.ptr);
  };
  auto ours = [](double x) {
    const ShortestDigits d = shortest_digits(x);
    std::string s(1, d.digits[0]);
    if (d.count > 1) s += '.' + std::string(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    s += d.exponent < 0 ? "e-" : "e+";
    const int e = d.exponent < 0 ? -d.exponent : d.exponent;
    if (e < 10) s += '0';
    return s + std::to_string(e);
  };
  std::vector<double> values = {0.1, 0.2, 0.3, 0.1 + 0.2, 1e-7, 1e-22, 1.5e-22, 9.999e-23,
                                123456789012345.0, 999999999999999.0, 1e15 - 0.5, 1e15,
                                0.650934, 1.223, 4503599627370497.0, 2.5e-8, 7.0, 1000.0};
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    // m * 10^-k with up to 15 digits, read as a source would.
    const std::uint64_t m = next() % (std::uint64_t{1} << (1 + next() % 50)) + 1;
    const int k = static_cast<int>(next() % 24);
    const std::string text = std::to_string(m) + "e-" + std::to_string(k);
    values.push_back(std::strtod(text.c_str(), nullptr));
    // Any bit pattern of a finite, positive double.
    std::uint64_t bits = next() & 0x7fffffffffffffffull;
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any) && any != 0) values.push_back(any);
  }
  const std::size_t sources = values.size();
  for (std::size_t i = 0; i < sources; ++i) {
    values.push_back(std::nextafter(values[i], 0.0));
    values.push_back(std::nextafter(values[i], 1e308));
  }
  for (double x : values) {
    if (x == 0 || !std::isfinite(x)) continue;
    ASSERT_EQ(ours(x), library(x)) << library(x);
  }
}

TEST(NumberText, Integers) {
  std::string s;
  append_int(s, std::numeric_limits<std::int64_t>::min());
  s += ' ';
  append_uint(s, std::numeric_limits<std::uint64_t>::max());
  s += ' ';
  append_int(s, 0);
  EXPECT_EQ(s, "-9223372036854775808 18446744073709551615 0");
}

}  // namespace
}  // namespace quarvel
