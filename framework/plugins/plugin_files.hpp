#pragma once

// The small files the framework's plugins and tray write (desktop entries, the autostart entry,
// the window state, tray icon pictures): each replaced as a whole through the platform's
// durable writer, so that a reader sees the old or the new contents and never a half-written
// file, with the framework's error text.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tellune::framework {

// Whether the new contents must survive a crash of the system, or only ever be read whole.
enum class Durability { kSurvivesCrash, kReadWhole };

// Writes `contents` to a temporary sibling, flushes it to the disk (unless only `kReadWhole` is
// asked for) and renames it over `path`, creating the parent folders first; a new file may be
// read by everyone. On failure ("Cannot write {path}: {err}.") the old file, if any, stays as
// it was and no temporary is left.
Result<void> write_plugin_file(const std::filesystem::path& path, std::string_view contents,
                               Durability durability = Durability::kSurvivesCrash);

}  // namespace tellune::framework
