// The one hash of the tables keyed by a module's texts (names, dtypes,
// comments) or by values made of them (lists of texts, types), and the byte
// comparison those tables use.
//
// The hash is SipHash-1-3 under a 128-bit key drawn once per process from the
// operating system's random source (getrandom), as CPython keys its str
// hash. SipHash is a keyed pseudorandom function: while the key stays secret,
// an input cannot be chosen so that its names collide more often than random
// names do, which is what keeps every table's probes bounded on hostile
// input. The 1-3 variant (one round per word, three to finish) is the one
// CPython uses. Against the unkeyed multiply-and-fold hash it replaced, it
// made parse_to_json of the 10 MB `gen_workload.py wide --functions 3000
// --ops 60` take 60 ms instead of 54 (min of 7 calls, three runs each).
// Nothing the toolkit returns may depend on the key: no result is reached
// by iterating over a table hashed through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace quarvel {

namespace detail {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};
/// Sixteen bytes from the operating system's random source.
HashKey draw_hash_key();
/// The process's key, drawn on first use (also when a table is first used
/// during static initialisation) and kept until the process ends.
inline const HashKey& hash_key() {
  static const HashKey key = draw_hash_key();
  return key;
}

// A little-endian word at `p`, as every target we build for loads it.
template <class Word>
Word load_le(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

/// SipHash state over the process key.
struct Sip {
  explicit Sip(const HashKey& key = hash_key())
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void word(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace detail

/// The keyed hash of a text's bytes (SipHash-1-3).
inline std::uint64_t text_hash(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  detail::Sip sip;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) sip.word(detail::load_le<std::uint64_t>(s + i));
  // The last word: the bytes left after the whole words, little-endian, with
  // the length in the top byte. They are read in at most two loads; where
  // two loads overlap, they agree on the bytes they share.
  const std::size_t left = n - i;
  std::uint64_t last = 0;
  if (n >= 8) {
    if (left > 0) last = detail::load_le<std::uint64_t>(s + n - 8) >> (8 * (8 - left));
  } else if (left >= 4) {
    last = detail::load_le<std::uint32_t>(s) |
           std::uint64_t{detail::load_le<std::uint32_t>(s + left - 4)} << (8 * (left - 4));
  } else if (left > 0) {
    last = std::uint64_t{static_cast<unsigned char>(s[0])} |
           std::uint64_t{static_cast<unsigned char>(s[left / 2])} << (8 * (left / 2)) |
           std::uint64_t{static_cast<unsigned char>(s[left - 1])} << (8 * (left - 1));
  }
  sip.word(last | static_cast<std::uint64_t>(n) << 56);
  return sip.finish();
}

/// The keyed hash of a sequence of words (SipHash-1-3 of their bytes), fed
/// one at a time, for keys built of several parts: the parts' own hashes,
/// integers, lengths.
class WordsHasher {
 public:
  void add(std::uint64_t word) {
    sip_.word(word);
    ++count_;
  }
  std::uint64_t finish() {
    sip_.word(count_ * 8 << 56);
    return sip_.finish();
  }

 private:
  detail::Sip sip_;
  std::uint64_t count_ = 0;
};

/// The keyed hash of a few words known at once: what a WordsHasher fed them
/// gives.
inline std::uint64_t words_hash(std::initializer_list<std::uint64_t> words) {
  WordsHasher h;
  for (std::uint64_t w : words) h.add(w);
  return h.finish();
}

/// The hash object for standard containers keyed by text: lookups take a
/// string_view, so they need no copy of their key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return text_hash(text); }
};

/// The hash object for standard containers keyed by integers that the input
/// chooses.
struct WordHash {
  std::size_t operator()(std::uint64_t word) const noexcept { return words_hash({word}); }
};

namespace detail {
// Whether the first and the last sizeof(Word) of `n` bytes (sizeof(Word) <=
// n <= 2 * sizeof(Word)) are equal: all of them, in two loads each.
template <class Word>
bool same_ends(const char* a, const char* b, std::size_t n) {
  Word x0, x1, y0, y1;
  std::memcpy(&x0, a, sizeof(Word));
  std::memcpy(&y0, b, sizeof(Word));
  std::memcpy(&x1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y1, b + n - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}
}  // namespace detail

/// Byte equality; texts up to 16 bytes are compared in at most two loads of
/// eight bytes instead of a call.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) return detail::same_ends<std::uint64_t>(a.data(), b.data(), n);
  if (n >= 4) return detail::same_ends<std::uint32_t>(a.data(), b.data(), n);
  // One to three bytes: the first, middle and last byte cover them all.
  if (n == 0) return true;
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

}  // namespace quarvel
