#pragma once

// The floating character's size and position, as the character's own page changes them.

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::companion {

// The character's size is kept within these bounds; a size that is not finite becomes 1.0.
inline constexpr double kMinBlobbySize = 0.6;
inline constexpr double kMaxBlobbySize = 1.6;

// Saves the size, limited as above; gives the settings store's error.
Result<void> resize_blobby(const framework::App& app, double size);

// Saves the position; refuses a number that is not finite, saving nothing.
Result<void> save_blobby_position(const framework::App& app, double x, double y);

}  // namespace tellune::companion
