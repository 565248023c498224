#pragma once

// Pictures for the screen's captures: area-averaging reduction and PNG encoding.

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "platform/screen.hpp"

namespace tellune::platform {

// `picture` resampled to `width` × `height` (each at least 1 and no larger than the picture)
// with a box filter: every new pixel is the average of the source pixels under its rectangle,
// edge pixels counting by the fraction of them that is covered (in 1/256, so to within a level).
Picture box_reduce(const Picture& picture, int width, int height);

// A PNG file of `picture` (RGBA, 8 bits per channel), made for speed rather than size: the
// fastest DEFLATE level and one cheap filter for every row. Errors are the encoder's own text.
Result<std::vector<std::uint8_t>> encode_png(const Picture& picture);

}  // namespace tellune::platform
