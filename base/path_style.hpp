#pragma once

// The two ways a path is written: POSIX ("/" separates, "/" is the one root) and Windows (a
// drive, a share or a verbatim or device prefix, then components separated by "\" or "/").

namespace tellune {

enum class PathStyle { kPosix, kWindows };

// The style of this build's own paths: the application is built for Linux alone. The Windows
// rules are kept so that what a Windows build needs is fixed and tested.
inline constexpr PathStyle kHostPathStyle = PathStyle::kPosix;

}  // namespace tellune
