#pragma once

// The application's icon: one picture in each of the icon themes' standard sizes, the files
// `icons/<size>.png` of ui/.

#include "framework/app_icon.hpp"

namespace tellune::app {

// The pictures of at most `largest` pixels, smallest first.
framework::AppIcon app_icon(int largest);

// Large enough for a dock, small enough to hand to the window manager with every window.
inline constexpr int kWindowIconLargest = 128;
// Every size an icon theme may ask for.
inline constexpr int kThemeIconLargest = 512;

}  // namespace tellune::app
