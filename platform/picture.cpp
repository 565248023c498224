#include "platform/picture.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>

namespace tellune::platform {
namespace {

// The source pixels one new pixel (or row) covers along one axis, and how much of each.
struct Span {
  int first = 0;
  std::vector<float> weights;
};

// The spans of `out` new pixels over `in` source pixels; the weights of a span add up to 1.
std::vector<Span> spans(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  std::vector<Span> result(static_cast<std::size_t>(out));
  for (int i = 0; i < out; ++i) {
    const double begin = i * scale;
    const double end = std::min<double>(in, (i + 1) * scale);
    Span& span = result[static_cast<std::size_t>(i)];
    span.first = static_cast<int>(begin);
    for (int source = span.first; source < end; ++source) {
      const double covered = std::min<double>(end, source + 1) - std::max<double>(begin, source);
      span.weights.push_back(static_cast<float>(covered / scale));
    }
  }
  return result;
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

}  // namespace

Picture box_reduce(const Picture& picture, int width, int height) {
  const int in_width = picture.width;
  const std::vector<Span> columns = spans(in_width, width);
  const std::vector<Span> rows = spans(picture.height, height);
  Picture out{width, height,
              std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  // One row of sums of the source rows under the current new row, all channels.
  std::vector<float> sums(static_cast<std::size_t>(in_width) * 4);
  for (int y = 0; y < height; ++y) {
    const Span& row = rows[static_cast<std::size_t>(y)];
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::size_t k = 0; k < row.weights.size(); ++k) {
      const float weight = row.weights[k];
      const std::uint8_t* source =
          picture.rgba.data() +
          static_cast<std::size_t>(row.first + static_cast<int>(k)) * in_width * 4;
      for (std::size_t i = 0; i < sums.size(); ++i)
        sums[i] += weight * source[i];
    }
    std::uint8_t* target = out.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const Span& column = columns[static_cast<std::size_t>(x)];
      float pixel[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < column.weights.size(); ++k) {
        const float* sum =
            sums.data() + static_cast<std::size_t>(column.first + static_cast<int>(k)) * 4;
        for (int c = 0; c < 4; ++c)
          pixel[c] += column.weights[k] * sum[c];
      }
      for (int c = 0; c < 4; ++c)
        target[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(pixel[c] + 0.5f, 0.0f, 255.0f));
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
