// Byte classes of JSON string text, shared by the JSON reader and writer.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarvel {

// A table that marks the bytes a JSON string cannot hold as they stand: the
// control bytes, the double quote and the backslash; with `non_ascii`, also
// every byte from 0x80 up.
constexpr std::array<bool, 256> json_string_stops(bool non_ascii) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  if (non_ascii)
    for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}

template <bool NonAscii>
inline constexpr std::array<bool, 256> kJsonStringStops = json_string_stops(NonAscii);

// The bytes `text` takes as a JSON string as the writer writes it: the
// quotes, and the escapes of two bytes for the quote, the backslash and
// \b \t \n \f \r, of six for the other control bytes; every other byte as it
// stands.
inline std::size_t json_string_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!kJsonStringStops<false>[c]) continue;
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' ||
                              c == '\f' || c == '\r';
    size += short_escape ? 1 : 5;
  }
  return size;
}

// The index of the first byte of s[p, n) that the table `json_string_stops(
// true)` marks, or `n`: the JSON reader's scan of string content. Eight bytes
// are looked at a time: a byte is a stop when it is the quote or the backslash
// (a zero byte after the exclusive or), below 0x20, or has its top bit set.
// Each test is exact for its lowest hit, which is all that is used. Against
// the byte loop over the table alone, medians of 7 alternating rounds in one
// run took read_module_json from 18.64 to 15.84 ms (-15%;
// `build/default/bench/json_bench --runs 7 --no-cpython`), check_json from
// 17.98 to 16.43 ms (-9%) and fmt_json from 20.63 to 18.73 ms (-9%; 5 rounds of
// `bench/py_bench.py --no-memory`).
inline std::size_t json_plain_end(const unsigned char* s, std::size_t p, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (n - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, s + p, 8);
      const std::uint64_t quote = v ^ (kOnes * '"');
      const std::uint64_t backslash = v ^ (kOnes * '\\');
      const std::uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((v - kOnes * 0x20) & ~v) | v;
      if (const std::uint64_t hits = stops & kHigh) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  while (p < n && !kJsonStringStops<true>[s[p]]) ++p;
  return p;
}

}  // namespace quarvel
