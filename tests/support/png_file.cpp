#include "tests/support/png_file.hpp"

#include <png.h>

#include <cstring>

#include "base/base64.hpp"

namespace tellune::testing {

std::vector<int> DecodedPng::pixel(int x, int y) const {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedPng decoded{static_cast<int>(image.width), static_cast<int>(image.height),
                     std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

std::optional<DecodedPng> decode_base64_png(std::string_view text) {
  const Result<std::string> bytes = base64_decode(text, kBase64Standard);
  if (!bytes)
    return std::nullopt;
  return decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace tellune::testing
