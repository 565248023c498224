#pragma once

// The text rules for paths that agents name inside a granted folder, for the two path styles:
// POSIX paths ("/" separates, "/" is the one root) and Windows paths (a drive "C:", a share
// "\\server\share" or a verbatim "\\?\..." or device "\\.\..." prefix, then components
// separated by "\" or "/"). These functions touch no file; this build resolves POSIX paths, and
// the Windows rules are kept so that the behaviour a Windows build needs is fixed and tested.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_style.hpp"

namespace tellune::local_work {

// A path split the way its platform reads it.
struct PathParts {
  enum class Prefix { kNone, kDisk, kVerbatimDisk, kUnc, kVerbatimUnc, kVerbatim, kDevice };

  Prefix prefix_kind = Prefix::kNone;
  // The prefix as written ("C:", "\\server\share", "\\?\C:"); empty without one.
  std::string prefix;
  // A root separator follows the prefix (always so for shares, verbatim and device paths).
  bool has_root = false;
  // The components after the root, "." and ".." included; empty ones (repeated or trailing
  // separators) dropped.
  std::vector<std::string> components;
};

PathParts split_path(std::string_view path, PathStyle style);

// POSIX: starts with "/". Windows: a drive with a root separator, or a share, verbatim or
// device path.
bool is_absolute(const PathParts& path, PathStyle style);

// Whether `path` lies inside `base` or is `base`, comparing component by component ("."
// components left out): a drive letter regardless of letter case, everything else byte for
// byte. "/work2" is not inside "/work".
bool starts_with(const PathParts& path, const PathParts& base);

// The path as text in the style's own form: the prefix, the root separator, then the
// components joined by "/" (POSIX) or "\" (Windows).
std::string path_text(const PathParts& path, PathStyle style);

// `path` relative to `root`, or none when it would leave `root`: an absolute `path` must lie
// inside `root` and is taken relative to it; "." is dropped and ".." takes back the last name
// (none left: outside); a prefix or root separator in a path that is not absolute ("\notes",
// "D:notes") is outside. The result is never empty: "." names `root` itself. Links are not
// looked at.
std::optional<std::string> relative_in_root(std::string_view root, std::string_view path,
                                            PathStyle style);

// `path` (taken relative to `root` unless it is absolute) with "." and ".." collapsed by their
// text: ".." takes back the last name and does nothing at the root. The prefix and root
// separator are kept.
PathParts normalize_lexically(std::string_view root, std::string_view path, PathStyle style);

// The topmost ancestor of an absolute path: its prefix and root separator ("/", "C:\",
// "\\server\share\").
std::string volume_root(const PathParts& path, PathStyle style);

// The last name of a path; "" when it has none (a volume root) or ends in "..".
std::string last_name(std::string_view path, PathStyle style);

}  // namespace tellune::local_work
