#include "platform/picture.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "platform/row_bands.hpp"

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

// Several channels at a time, in the vector types g++ and clang share: the reduction would
// otherwise cost about as much as the PNG encoding.
using U8x4 = std::uint8_t __attribute__((vector_size(4)));
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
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

// New rows `begin` to `end` of `out`. In fixed point: a row of sums in 1/256 of a level (at
// most 255 × 256, so 16 bits), then each new pixel in 1/65536, rounded.
void reduce_rows(const Picture& picture, const Taps& columns, const Taps& rows, int begin, int end,
                 Picture& out) {
  const int in_width = picture.width;
  const int width = out.width;
  std::vector<std::uint16_t> sums(static_cast<std::size_t>(in_width) * 4);
  constexpr std::uint32_t kHalf = kWhole * kWhole / 2;
  for (int y = begin; y < end; ++y) {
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
}

// A few bands at most: the screenshot is one of the application's jobs, not the machine's only.
constexpr unsigned kReduceBands = 4;
constexpr unsigned kPngBands = 4;

void put_u32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kChunkFrame = 12;  // length, type, CRC
// A zlib stream of DEFLATE with a 32 KiB window at the fastest level, and its Adler-32.
constexpr std::uint8_t kZlibHeader[] = {0x78, 0x01};
constexpr std::size_t kZlibTrailer = 4;
constexpr std::size_t kLargestChunk = 0x7FFFFFFF;

std::uint32_t crc(const std::uint8_t* data, std::size_t length) {
  return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

// Appends the chunk of `type` whose data `fill` writes after the chunk's length and type.
void put_chunk(std::vector<std::uint8_t>& file, const char (&type)[5], std::size_t length,
               const std::function<void(std::uint8_t*)>& fill) {
  const std::size_t at = file.size();
  file.resize(at + kChunkFrame + length);
  std::uint8_t* chunk = file.data() + at;
  put_u32(chunk, static_cast<std::uint32_t>(length));
  std::memcpy(chunk + 4, type, 4);
  fill(chunk + 8);
  put_u32(chunk + 8 + length, crc(chunk + 4, length + 4));
}

// Rows `begin` to `end` with the Up filter (the row before the first is zeros): screens are
// mostly flat runs and repeated rows, which it turns into zeros that the fastest level
// compresses well, at a fraction of the cost of trying every filter.
void filter_up(const Picture& picture, int begin, int end, std::uint8_t* out) {
  const std::size_t stride = static_cast<std::size_t>(picture.width) * 4;
  const std::uint8_t* row = picture.rgba.data() + stride * begin;
  for (int y = begin; y < end; ++y, row += stride, out += stride + 1) {
    out[0] = 2;
    if (y == 0) {
      std::memcpy(out + 1, row, stride);
      continue;
    }
    const std::uint8_t* above = row - stride;
    std::size_t i = 0;
    for (; i + 16 <= stride; i += 16) {
      U8x16 bytes;
      U8x16 before;
      std::memcpy(&bytes, row + i, sizeof bytes);
      std::memcpy(&before, above + i, sizeof before);
      bytes -= before;
      std::memcpy(out + 1 + i, &bytes, sizeof bytes);
    }
    for (; i < stride; ++i)
      out[1 + i] = static_cast<std::uint8_t>(row[i] - above[i]);
  }
}

}  // namespace

Picture box_reduce(const Picture& picture, int width, int height, Picture recycled) {
  const Taps columns = taps(picture.width, width);
  const Taps rows = taps(picture.height, height);
  Picture out{width, height, std::move(recycled.rgba)};
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  const unsigned bands = row_bands(height, kReduceBands);
  for_each_band(bands, [&](unsigned band) {
    reduce_rows(picture, columns, rows, band_start(height, band, bands),
                band_start(height, band + 1, bands), out);
  });
  return out;
}

// One band of rows: its filtered bytes compressed as DEFLATE blocks that end on a byte, so
// that the bands' blocks follow one another in one stream (the last band ends the stream).
struct PngEncoder::Band {
  Band() { ready = deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Band() {
    if (ready)
      deflateEnd(&stream);
  }
  Band(const Band&) = delete;
  Band& operator=(const Band&) = delete;

  // False when zlib failed, which only a lack of memory makes it do.
  bool compress(const std::uint8_t* data, std::size_t size, bool last) {
    adler = static_cast<std::uint32_t>(adler32(1, data, static_cast<uInt>(size)));
    deflateReset(&stream);
    // Flushing adds a few bytes beyond the bound; growing covers anything more. The buffer
    // keeps its size from one picture to the next: growing it again would clear megabytes.
    compressed.resize(std::max(compressed.size(), deflateBound(&stream, size) + 64));
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(size);
    written = 0;
    for (;;) {
      stream.next_out = compressed.data() + written;
      stream.avail_out = static_cast<uInt>(compressed.size() - written);
      const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
      written = compressed.size() - stream.avail_out;
      if (result == Z_STREAM_END || (!last && result == Z_OK && stream.avail_out != 0))
        break;
      if (result != Z_OK && result != Z_BUF_ERROR)
        return false;
      compressed.resize(compressed.size() * 2);
    }
    return true;
  }

  std::span<const std::uint8_t> output() const { return {compressed.data(), written}; }

  z_stream stream{};
  bool ready = false;
  std::vector<std::uint8_t> filtered;
  std::vector<std::uint8_t> compressed;
  std::size_t written = 0;  // of `compressed`
  std::uint32_t adler = 1;
};

PngEncoder::PngEncoder() = default;
PngEncoder::~PngEncoder() = default;
PngEncoder::PngEncoder(PngEncoder&&) noexcept = default;
PngEncoder& PngEncoder::operator=(PngEncoder&&) noexcept = default;

Result<std::span<const std::uint8_t>> PngEncoder::encode(const Picture& picture) {
  if (picture.width <= 0 || picture.height <= 0)
    return fail("the picture is empty");
  const unsigned bands = row_bands(picture.height, kPngBands);
  while (bands_.size() < bands)
    bands_.push_back(std::make_unique<Band>());
  const std::size_t row_size = static_cast<std::size_t>(picture.width) * 4 + 1;
  std::vector<char> done(bands, false);
  for_each_band(bands, [&](unsigned index) {
    Band& band = *bands_[index];
    const int begin = band_start(picture.height, index, bands);
    const int end = band_start(picture.height, index + 1, bands);
    band.filtered.resize(row_size * static_cast<std::size_t>(end - begin));
    filter_up(picture, begin, end, band.filtered.data());
    done[index] =
        band.ready && band.compress(band.filtered.data(), band.filtered.size(), index + 1 == bands);
  });
  if (std::find(done.begin(), done.end(), false) != done.end())
    return fail("the PNG encoder ran out of memory");

  std::size_t stream_size = sizeof kZlibHeader + kZlibTrailer;
  std::uint32_t adler = 1;
  for (unsigned index = 0; index < bands; ++index) {
    const Band& band = *bands_[index];
    stream_size += band.output().size();
    adler = static_cast<std::uint32_t>(
        adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filtered.size())));
  }
  if (stream_size > kLargestChunk)
    return fail("the picture is too large for one PNG data chunk");

  file_.assign(std::begin(kSignature), std::end(kSignature));
  put_chunk(file_, "IHDR", 13, [&](std::uint8_t* data) {
    put_u32(data, static_cast<std::uint32_t>(picture.width));
    put_u32(data + 4, static_cast<std::uint32_t>(picture.height));
    // 8 bits per channel, RGBA, DEFLATE, adaptive filters, no interlacing.
    const std::uint8_t format[] = {8, 6, 0, 0, 0};
    std::memcpy(data + 8, format, sizeof format);
  });
  put_chunk(file_, "IDAT", stream_size, [&](std::uint8_t* data) {
    data = std::copy(std::begin(kZlibHeader), std::end(kZlibHeader), data);
    for (unsigned index = 0; index < bands; ++index)
      data = std::ranges::copy(bands_[index]->output(), data).out;
    put_u32(data, adler);
  });
  put_chunk(file_, "IEND", 0, [](std::uint8_t*) {});
  return std::span<const std::uint8_t>(file_);
}

}  // namespace tellune::platform
