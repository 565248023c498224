#pragma once

// Finding the bytes of a JSON string body that need a closer look, sixteen bytes at a time and
// one test per 64 bytes over plain runs (SSE2, which every x86-64 processor has; eight at a
// time elsewhere), so that long plain strings (base64 payloads) are read and written at
// memory speed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tellune::json {

namespace detail {

// Per byte, a table lookup in place of four tests: bit 0 marks the bytes always special, bit 1
// the bytes >= 0x80.
inline constexpr auto kSpecialBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    const bool always = byte < 0x20 || byte == '"' || byte == '\\';
    table[byte] = static_cast<std::uint8_t>((always ? 1 : 0) | (byte >= 0x80 ? 2 : 0));
  }
  return table;
}();

inline bool is_special_byte(unsigned char byte, bool stop_at_non_ascii) {
  return (kSpecialBytes[byte] & (stop_at_non_ascii ? 3 : 1)) != 0;
}

#if defined(__SSE2__)
// The special bytes of a block, as all-ones lanes.
inline __m128i special_lanes(__m128i block, bool stop_at_non_ascii) {
  // Signed compares: bytes >= 0x80 read as negative, so they count as below a space too and
  // are taken out again when they are allowed.
  __m128i below_space = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  if (!stop_at_non_ascii)
    below_space = _mm_andnot_si128(_mm_cmplt_epi8(block, _mm_setzero_si128()), below_space);
  const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  return _mm_or_si128(below_space, _mm_or_si128(quote, backslash));
}

inline __m128i load_block(const char* data) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
}

// The index of the first special byte of the 16 at `data`, or 16.
inline unsigned special_in_block(const char* data, bool stop_at_non_ascii) {
  const auto mask =
      static_cast<unsigned>(_mm_movemask_epi8(special_lanes(load_block(data), stop_at_non_ascii)));
  return mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask));
}

// Whether any of the 64 bytes at `data` is special: one test for four blocks, so that a long
// plain run costs little more than its loads.
inline bool special_in_64(const char* data, bool stop_at_non_ascii) {
  const __m128i lanes =
      _mm_or_si128(_mm_or_si128(special_lanes(load_block(data), stop_at_non_ascii),
                                special_lanes(load_block(data + 16), stop_at_non_ascii)),
                   _mm_or_si128(special_lanes(load_block(data + 32), stop_at_non_ascii),
                                special_lanes(load_block(data + 48), stop_at_non_ascii)));
  return _mm_movemask_epi8(lanes) != 0;
}
#else
// The index of the first special byte of the 16 at `data`, or 16.
inline unsigned special_in_block(const char* data, bool stop_at_non_ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  for (unsigned half = 0; half < 16; half += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + half, 8);
    // Bytes below 0x20, quotes and backslashes; a false alarm (borrows past a byte >= 0x80)
    // only sends the word to the bytewise check.
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    if (((word & (stop_at_non_ascii ? kHighs : 0)) | below_space | has_zero(word ^ (kOnes * '"')) |
         has_zero(word ^ (kOnes * '\\'))) == 0)
      continue;
    for (unsigned k = half; k < half + 8; ++k) {
      if (is_special_byte(static_cast<unsigned char>(data[k]), stop_at_non_ascii))
        return k;
    }
  }
  return 16;
}
#endif

}  // namespace detail

// The first index in [from, size) of a quotation mark, a backslash or a control character,
// and also of a byte >= 0x80 when `stop_at_non_ascii`; `size` when there is none.
inline std::size_t find_special_byte(const char* data, std::size_t from, std::size_t size,
                                     bool stop_at_non_ascii) {
  std::size_t i = from;
#if defined(__SSE2__)
  while (i + 64 <= size && !detail::special_in_64(data + i, stop_at_non_ascii))
    i += 64;
#endif
  for (; i + 16 <= size; i += 16) {
    if (const unsigned at = detail::special_in_block(data + i, stop_at_non_ascii); at < 16)
      return i + at;
  }
  // The last bytes of a run of 16 or more are looked at in the block that ends the run, whose
  // first bytes were found plain already: one test instead of one per byte.
  if (i < size && size - from >= 16) {
    const unsigned at = detail::special_in_block(data + size - 16, stop_at_non_ascii);
    return at < 16 ? size - 16 + at : size;
  }
  for (; i < size; ++i) {
    if (detail::is_special_byte(static_cast<unsigned char>(data[i]), stop_at_non_ascii))
      return i;
  }
  return size;
}

}  // namespace tellune::json
