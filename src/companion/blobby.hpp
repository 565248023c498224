#pragma once

// The floating character's settings as its pages and the console's settings page change them:
// the face, size and position, checked and normalised before they are saved. A change that
// shows is applied at once to the menus and the window.

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/blobby_settings.hpp"

namespace tellune::companion {

// The character's size is kept within these bounds; a size that is not finite becomes 1.0.
inline constexpr double kMinBlobbySize = 0.6;
inline constexpr double kMaxBlobbySize = 1.6;

double normalized_blobby_size(double size);

// Accepts a member of the built-in cast ("{id} is not one of the cast."), an agent with an id
// of 1..64 characters, a slug and a name of 1..200 ("That agent cannot be blobby's face."), or
// a face of one's own named by 1..64 characters ("A face of your own needs a name of up to 64
// characters."); blank texts count as empty and a colour slot, when given, is 1..10.
Result<void> validate_character(const settings::Character& character);

// Checks the face, saves everything but the position (the size normalised) and applies it.
Result<void> set_blobby(const framework::App& app, const settings::BlobbySettings& blobby);

// Saves the size, normalised, and applies it.
Result<void> resize_blobby(const framework::App& app, double size);

// Saves the position as given, applying nothing; refuses a number that is not finite.
Result<void> save_blobby_position(const framework::App& app, double x, double y);

}  // namespace tellune::companion
