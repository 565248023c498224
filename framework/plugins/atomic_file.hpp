#pragma once

// Replacing a small file as a whole, so that a reader sees the old or the new contents and
// never a half-written file.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tellune::framework {

// Whether the new contents must survive a crash of the system, or only ever be read whole.
enum class Durability { kSurvivesCrash, kReadWhole };

// Writes `contents` to a temporary sibling, flushes it to the disk (unless only `kReadWhole` is
// asked for) and renames it over `path`, creating the parent folders first. On failure the old
// file, if any, stays as it was.
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          Durability durability = Durability::kSurvivesCrash);

}  // namespace tellune::framework
