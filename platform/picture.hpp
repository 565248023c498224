#pragma once

// Pictures for the screen's captures: area-averaging reduction and PNG encoding. Both reuse
// storage from one picture to the next: on this kind of machine first touching fresh memory
// costs more than the work done in it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "platform/screen.hpp"

namespace tellune::platform {

// `picture` resampled to `width` × `height` (each at least 1 and no larger than the picture)
// with a box filter: every new pixel is the average of the source pixels under its rectangle,
// edge pixels counting by the fraction of them that is covered (in 1/256, so to within a level).
// The result is built in `recycled`'s storage; bands of rows are reduced side by side.
Picture box_reduce(const Picture& picture, int width, int height, Picture recycled = {});

// Makes PNG files of pictures (RGBA, 8 bits per channel) for speed rather than size: the
// fastest DEFLATE level, one cheap filter for every row, and up to four bands of rows
// compressed side by side into one stream. Keeps its compressors and buffers for the next
// picture; one encoder serves one thread at a time.
class PngEncoder {
 public:
  PngEncoder();
  ~PngEncoder();
  PngEncoder(PngEncoder&&) noexcept;
  PngEncoder& operator=(PngEncoder&&) noexcept;

  // The file's bytes, valid until the next call. Errors are the encoder's own text.
  Result<std::span<const std::uint8_t>> encode(const Picture& picture);

 private:
  struct Band;
  std::vector<std::unique_ptr<Band>> bands_;
  std::vector<std::uint8_t> file_;
};

}  // namespace tellune::platform
