#pragma once

// A handle on a folder through which every path is resolved beneath that folder.
//
// Each operation resolves its relative path with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS) from the handle, never by checking a path before using it, so that no
// link, ".." or rename between two calls can lead it out of the folder. An absolute path, a
// ".." above the folder, a link whose target lies outside it or a magic link of /proc (which
// names a file by what a process holds, not by a path) fails with
// `std::errc::permission_denied`; links that stay inside are followed unless an operation says
// otherwise. The handle on the file system's root ("/") is the one exception: nothing lies
// outside it, so an absolute link is resolved from it (RESOLVE_IN_ROOT), as the system would,
// and a ".." stops at it; an absolute path is still refused. Errors are the system's, so
// callers can tell "not found", "permission denied" and "is a directory" apart.
//
// A path beneath the handle is the text handed to the system as it is, never a
// std::filesystem::path: building one splits the text into components and allocates, which costs
// more than the kernel's confined walk through the same components.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tellune::platform {

template <typename T>
using FsResult = std::expected<T, std::error_code>;

enum class FileType { kFile, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  std::uint64_t size = 0;
};

struct DirEntry {
  std::string name;
  // As the listing reports it: a link is a link, never followed.
  FileType type = FileType::kOther;
  std::uint64_t size = 0;
  // The last change of the content, to the system's precision.
  std::chrono::system_clock::time_point modified;
};

// How `ScopedDir::open` opens a path.
struct OpenOptions {
  bool read = true;
  bool write = false;
  // Create the file when it is missing (never through a link that leads outside).
  bool create = false;
  bool directory = false;
  // Fail when the final component is a link instead of following it.
  bool no_follow = false;
};

enum class Follow { kFinalLink, kNoFinalLink };

class ScopedDir {
 public:
  // Opens the folder at `path` outside any handle (links in `path` are followed), as the
  // starting point of a confined walk; "/" gives the root of the file system.
  static FsResult<ScopedDir> open_folder(const std::filesystem::path& path);

  ScopedDir(ScopedDir&&) noexcept = default;
  ScopedDir& operator=(ScopedDir&&) noexcept = default;

  // Opens a file or folder beneath this folder. The descriptor is non-blocking, so that opening
  // a named pipe or a device never waits; a regular file or a folder reads and writes the same
  // either way, and a caller that keeps any other kind of file clears O_NONBLOCK itself.
  FsResult<UniqueFd> open(const std::string& path, const OpenOptions& options) const;
  // A handle on a folder beneath this one.
  FsResult<ScopedDir> open_dir(const std::string& path, Follow follow) const;
  // The type and size of a path, following a final link or not.
  FsResult<FileInfo> stat(const std::string& path, Follow follow) const;
  // The entries of a folder ("." and ".." left out), in the order the system lists them.
  FsResult<std::vector<DirEntry>> list(const std::string& path) const;
  // Makes the folder and every missing folder above it; an existing folder is success.
  FsResult<void> create_dirs(const std::string& path) const;
  // Removes a file or a link (never its target).
  FsResult<void> remove_file(const std::string& path) const;
  // Removes a folder with everything in it. Links met on the way are removed, never followed;
  // a final link is removed as a file.
  FsResult<void> remove_tree(const std::string& path) const;
  // Renames `from` to `to`, replacing what `to` names.
  FsResult<void> rename(const std::string& from, const std::string& to) const;
  // The path with links and ".." resolved, relative to this folder ("." for the folder itself).
  FsResult<std::filesystem::path> canonicalize(const std::string& path) const;

 private:
  // How paths resolve from the handle: beneath it, or, for the root, inside it.
  enum class Scope { kBeneath, kInRoot };

  ScopedDir(UniqueFd fd, Scope scope) : fd_(std::move(fd)), scope_(scope) {}

  FsResult<UniqueFd> resolve(const std::string& path, int flags, mode_t mode = 0) const;
  // The folder holding the last component of `path`, and that component.
  FsResult<std::pair<UniqueFd, std::string>> parent_of(const std::string& path) const;

  // An O_PATH descriptor of the folder.
  UniqueFd fd_;
  Scope scope_ = Scope::kBeneath;
};

}  // namespace tellune::platform
