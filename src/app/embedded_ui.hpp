#pragma once

// The application's own pages (the files of ui/), compiled into the program and served to its
// web views at the framework's application-page addresses.

#include <span>
#include <string_view>

#include "framework/app_pages.hpp"

namespace tellune::app {

struct EmbeddedFile {
  // Relative to ui/, with "/" between folders ("index.html").
  std::string_view path;
  std::string_view bytes;
};

// Every file of ui/ as it was at build time, in path order.
std::span<const EmbeddedFile> embedded_ui_files();

// Serves embedded_ui_files() with the media type their extension names.
framework::AppPageSource embedded_ui_pages();

}  // namespace tellune::app
