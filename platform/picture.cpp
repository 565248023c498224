#include "platform/picture.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>

namespace tellune::platform {
namespace {

// The source pixels each new pixel (or row) covers along one axis, and how much of each, in
// 1/256 that add up to exactly 256. Every new pixel gets the same number of taps, zero-weighted
// where its span is shorter, so that the inner loops keep one shape.
struct Taps {
  int count = 0;
  std::vector<int> first;
  std::vector<std::uint16_t> weights;  // `count` for each new pixel
};

constexpr int kWhole = 256;

Taps taps(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const auto begin = [scale](int i) { return i * scale; };
  const auto end = [scale, in](int i) { return std::min<double>(in, (i + 1) * scale); };
  // A span reaching a hair into a pixel (a rounding error of the scale) does not count it.
  constexpr double kHair = 1e-9;
  Taps taps;
  for (int i = 0; i < out; ++i) {
    const int touched = static_cast<int>(std::ceil(end(i) - kHair)) -
                        static_cast<int>(std::floor(begin(i) + kHair));
    taps.count = std::max(taps.count, touched);
  }
  for (int i = 0; i < out; ++i) {
    const int first = std::min(static_cast<int>(std::floor(begin(i) + kHair)), in - taps.count);
    taps.first.push_back(first);
    const std::size_t base = taps.weights.size();
    int total = 0;
    std::size_t largest = base;
    for (int source = first; source < first + taps.count; ++source) {
      const double covered =
          std::max(0.0, std::min<double>(end(i), source + 1) - std::max<double>(begin(i), source));
      const auto weight = static_cast<std::uint16_t>(std::lround(covered / scale * kWhole));
      taps.weights.push_back(weight);
      total += weight;
      if (weight > taps.weights[largest])
        largest = taps.weights.size() - 1;
    }
    // Rounding may leave the sum a little off; the largest share takes the difference.
    taps.weights[largest] = static_cast<std::uint16_t>(taps.weights[largest] + kWhole - total);
  }
  return taps;
}

struct PngWriter {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
  writer->bytes.insert(writer->bytes.end(), data, data + length);
}

void flush(png_structp) {}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  static_cast<PngWriter*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Kept apart from anything with a destructor: libpng reports errors by longjmp.
bool write_png(png_structp png, png_infop info, const Picture& picture,
               std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_write_fn(png, png_get_error_ptr(png), append, flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screens are mostly flat runs and repeated rows: the Up filter turns both into zeros that
  // the fastest level compresses well, at a fraction of the cost of trying every filter.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

// Several channels at a time, in the vector types g++ and clang share: the reduction would
// otherwise cost about as much as the PNG encoding.
using U8x4 = std::uint8_t __attribute__((vector_size(4)));
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U16x4 = std::uint16_t __attribute__((vector_size(8)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using U32x4 = std::uint32_t __attribute__((vector_size(16)));

// sums[i] += weight × source[i] for `count` channels.
void add_row(std::uint16_t* sums, const std::uint8_t* source, std::size_t count,
             std::uint16_t weight) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    U8x8 bytes;
    std::memcpy(&bytes, source + i, sizeof bytes);
    U16x8 sum;
    std::memcpy(&sum, sums + i, sizeof sum);
    sum += __builtin_convertvector(bytes, U16x8) * weight;
    std::memcpy(sums + i, &sum, sizeof sum);
  }
  for (; i < count; ++i)
    sums[i] = static_cast<std::uint16_t>(sums[i] + weight * source[i]);
}

}  // namespace

// In fixed point: a row of sums in 1/256 of a level (at most 255 × 256, so 16 bits), then each
// new pixel in 1/65536, rounded.
Picture box_reduce(const Picture& picture, int width, int height) {
  const int in_width = picture.width;
  const Taps columns = taps(in_width, width);
  const Taps rows = taps(picture.height, height);
  Picture out{width, height,
              std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  std::vector<std::uint16_t> sums(static_cast<std::size_t>(in_width) * 4);
  constexpr std::uint32_t kHalf = kWhole * kWhole / 2;
  for (int y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int k = 0; k < rows.count; ++k) {
      const std::uint16_t weight = rows.weights[static_cast<std::size_t>(y) * rows.count + k];
      const std::uint8_t* source =
          picture.rgba.data() +
          static_cast<std::size_t>(rows.first[static_cast<std::size_t>(y)] + k) * in_width * 4;
      if (weight != 0)
        add_row(sums.data(), source, sums.size(), weight);
    }
    std::uint8_t* target = out.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const std::uint16_t* sum =
          sums.data() + static_cast<std::size_t>(columns.first[static_cast<std::size_t>(x)]) * 4;
      const std::uint16_t* weights =
          columns.weights.data() + static_cast<std::size_t>(x) * columns.count;
      U32x4 pixel = {kHalf, kHalf, kHalf, kHalf};
      for (int k = 0; k < columns.count; ++k) {
        U16x4 channels;
        std::memcpy(&channels, sum + k * 4, sizeof channels);
        pixel += __builtin_convertvector(channels, U32x4) * std::uint32_t{weights[k]};
      }
      const U8x4 bytes = __builtin_convertvector(pixel >> 16, U8x4);
      std::memcpy(target + x * 4, &bytes, sizeof bytes);
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const Picture& picture) {
  PngWriter writer;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_error, on_warning);
  if (png == nullptr)
    return fail("the PNG encoder could not start");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(
        picture.rgba.data() + static_cast<std::size_t>(y) * picture.width * 4);
  }
  const bool written = info != nullptr && write_png(png, info, picture, rows);
  png_destroy_write_struct(&png, &info);
  if (!written)
    return fail(writer.error.empty() ? "the PNG encoder ran out of memory" : writer.error);
  return std::move(writer.bytes);
}

}  // namespace tellune::platform
