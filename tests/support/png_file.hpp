#pragma once

// Reading back the PNG files the application writes, to check their size and pixels.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tellune::testing {

struct DecodedPng {
  int width = 0;
  int height = 0;
  // RGBA, row after row.
  std::vector<std::uint8_t> rgba;

  // The red, green, blue and alpha of the pixel at x, y.
  std::vector<int> pixel(int x, int y) const;
};

// None when `bytes` is no readable PNG.
std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes);
// The same from base64 text, as a screenshot reply carries it.
std::optional<DecodedPng> decode_base64_png(std::string_view text);

}  // namespace tellune::testing
