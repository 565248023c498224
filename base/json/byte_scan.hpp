#pragma once

// Finding the bytes of a JSON string body that need a closer look, eight bytes at a time, so
// that long plain strings (base64 payloads) are read and written at memory speed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tellune::json {

// The first index in [from, size) of a quotation mark, a backslash or a control character,
// and also of a byte >= 0x80 when `stop_at_non_ascii`; `size` when there is none.
inline std::size_t find_special_byte(const char* data, std::size_t from, std::size_t size,
                                     bool stop_at_non_ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t high_mask = stop_at_non_ascii ? kHighs : 0;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::size_t i = from;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      // Bytes below 0x20, quotes and backslashes; a false alarm (borrows past a byte >= 0x80)
      // only sends the word to the bytewise check below.
      const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
      if (((word & high_mask) | below_space | has_zero(word ^ (kOnes * '"')) |
           has_zero(word ^ (kOnes * '\\'))) == 0) {
        i += 8;
        continue;
      }
    }
    for (const std::size_t stop = std::min(i + 8, size); i < stop; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      if (byte < 0x20 || byte == '"' || byte == '\\' || (stop_at_non_ascii && byte >= 0x80))
        return i;
    }
  }
  return size;
}

}  // namespace tellune::json
