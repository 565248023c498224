#pragma once

// Replacing a small file as a whole, so that a reader sees the old or the new contents and
// never a half-written file.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tellune::framework {

// Writes `contents` to a temporary sibling, flushes it and renames it over `path`, creating the
// parent folders first. On failure the old file, if any, stays as it was.
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace tellune::framework
