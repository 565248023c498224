#pragma once

// Paths inside a granted folder on this computer. The folder is opened as a confined handle
// (platform::ScopedDir) by walking from the volume root one component at a time, never
// through a link; a request path is turned into a path relative to that handle by text rules
// alone; every later access goes through the handle, which no link, ".." or rename can lead
// out of the folder. The walk's refusals belong to the permission-denied class, so the file
// operations answer them "Not allowed: {path}".

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/scoped_dir.hpp"
#include "platform/unique_fd.hpp"
#include "src/local_work/tool_errors.hpp"

namespace tellune::local_work {

inline constexpr std::string_view kAbsoluteFolderRequired =
    "An absolute granted folder is required.";
inline constexpr std::string_view kOutsideApprovedFolder =
    "The path is outside the approved folder.";
inline constexpr std::string_view kOnlyRegularFiles = "Only regular files can be opened.";

// The folder `root` as a confined handle. A root that is not absolute is refused with
// kAbsoluteFolderRequired; one with a ".." component, or whose own path passes through a
// link, with kOutsideApprovedFolder (so the folder a person sees granted is the folder agents
// get); any other failure of a component is the system's (a missing folder: not found).
FsOutcome<platform::ScopedDir> open_granted_root(std::string_view root);

// `path` relative to the folder `root` ("." for the folder itself), or kOutsideApprovedFolder.
// Touches no file.
FsOutcome<std::string> resolve_in_root(std::string_view root, std::string_view path);

// Whether a relative path from `resolve_in_root` names the folder itself.
bool is_root_itself(std::string_view relative);

// Opens `relative` beneath `folder` for reading, or for writing (created when missing, never
// truncated by the open), following a final link that stays inside. Anything but a regular
// file is refused with kOnlyRegularFiles, and its handle closed.
FsOutcome<platform::UniqueFd> open_regular_file(const platform::ScopedDir& folder,
                                                std::string_view relative, bool write);

// For requests under the whole-computer grant: `path` (joined to `root` unless absolute) with
// "." and ".." collapsed by their text, made absolute against the current folder when it is
// not, provided it lies inside `root`; otherwise "{path} is outside the folder you allowed."
// (denied) naming `path` as given. Touches no file.
Result<std::string> normalize_request_path(std::string_view root, std::string_view path);

}  // namespace tellune::local_work
