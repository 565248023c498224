#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/scoped_dir.hpp"

namespace tellune::platform {
namespace {

std::error_code error_of(int error) {
  return {error, std::generic_category()};
}

std::unexpected<std::error_code> errno_failure() {
  return std::unexpected(error_of(errno));
}

// The system reads a path up to its first NUL byte, so "sub\0zzz" would act on "sub": such a
// path names nothing the caller meant.
bool holds_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// A path is always taken from the handle; one that starts at "/" is a way out of it.
bool is_absolute(std::string_view path) {
  return path.starts_with('/');
}

FileType type_of(mode_t mode) {
  if (S_ISREG(mode))
    return FileType::kFile;
  if (S_ISDIR(mode))
    return FileType::kDirectory;
  if (S_ISLNK(mode))
    return FileType::kSymlink;
  return FileType::kOther;
}

std::chrono::system_clock::time_point modified_time(const timespec& time) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(time.tv_sec) + nanoseconds(time.tv_nsec)));
}

FsResult<struct stat> stat_fd(int fd) {
  struct stat info {};
  if (::fstatat(fd, "", &info, AT_EMPTY_PATH) != 0)
    return errno_failure();
  return info;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

FsResult<DirPtr> open_listing(UniqueFd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr)
    return errno_failure();
  fd.release();
  return DirPtr(dir);
}

// The entries of an open folder, "." and ".." left out.
FsResult<std::vector<DirEntry>> read_entries(DIR* dir) {
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0)
        return errno_failure();
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      return errno_failure();
    entries.push_back(DirEntry{std::string(name), type_of(info.st_mode),
                               static_cast<std::uint64_t>(info.st_size),
                               modified_time(info.st_mtim)});
  }
}

// Removes `name` inside the open folder `parent`. A folder is opened without following a link,
// so a link (even one swapped in for a folder a moment ago) is removed itself, never entered.
FsResult<void> remove_entry(int parent, const char* name) {
  UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno != ENOTDIR && errno != ELOOP)
      return errno_failure();
    if (::unlinkat(parent, name, 0) != 0)
      return errno_failure();
    return {};
  }
  auto listing = open_listing(std::move(dir));
  if (!listing)
    return std::unexpected(listing.error());
  auto entries = read_entries(listing->get());
  if (!entries)
    return std::unexpected(entries.error());
  for (const DirEntry& entry : *entries) {
    if (auto removed = remove_entry(::dirfd(listing->get()), entry.name.c_str()); !removed)
      return removed;
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0)
    return errno_failure();
  return {};
}

FsResult<std::string> fd_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  while (true) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0)
      return errno_failure();
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Whether the walk of `path` from `folder` that `how` refused as a loop met a magic link.
bool met_magic_link(int folder, const std::string& path, open_how how) {
  // The same walk allowed through magic links, for a handle only (O_PATH opens nothing and
  // never blocks): when it gets past the loop, the loop was the refusal of a magic link. A
  // final link that is not to be followed is reached as itself, still a loop of its own.
  how.flags = O_PATH | O_CLOEXEC | (how.flags & (O_NOFOLLOW | O_DIRECTORY));
  how.mode = 0;
  how.resolve &= ~static_cast<std::uint64_t>(RESOLVE_NO_MAGICLINKS);
  const long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
  if (fd < 0)
    return errno != ELOOP;
  const UniqueFd reached(static_cast<int>(fd));
  struct stat info {};
  return ::fstat(reached.get(), &info) == 0 && !S_ISLNK(info.st_mode);
}

}  // namespace

FsResult<ScopedDir> ScopedDir::open_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return errno_failure();
  return ScopedDir(std::move(fd),
                   path.lexically_normal() == "/" ? Scope::kInRoot : Scope::kBeneath);
}

FsResult<UniqueFd> ScopedDir::resolve(const std::string& path, int flags, mode_t mode) const {
  if (holds_nul(path))
    return std::unexpected(error_of(EINVAL));
  if (is_absolute(path))
    return std::unexpected(error_of(EACCES));
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = mode;
  // Inside the file system's root every absolute link still lies inside: it is resolved from
  // the handle, as the system itself would. Any other folder refuses such a link.
  how.resolve =
      (scope_ == Scope::kInRoot ? RESOLVE_IN_ROOT : RESOLVE_BENEATH) | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a concurrent rename kept the kernel from proving that a ".." stayed inside.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0)
      return UniqueFd(static_cast<int>(fd));
    const int error = errno;
    if (error == EINTR || error == EAGAIN)
      continue;
    // The kernel reports an attempt to leave the folder as a cross-device link, and a magic
    // link met on the way as a loop; to the caller both are refusals.
    if (error == EXDEV || (error == ELOOP && met_magic_link(fd_.get(), path, how)))
      return std::unexpected(error_of(EACCES));
    return std::unexpected(error_of(error));
  }
  return std::unexpected(error_of(EAGAIN));
}

FsResult<std::pair<UniqueFd, std::string>> ScopedDir::parent_of(const std::string& path) const {
  if (holds_nul(path))
    return std::unexpected(error_of(EINVAL));
  std::filesystem::path parent;
  std::string name;
  for (const std::filesystem::path& part : std::filesystem::path(path)) {
    if (part.empty())
      continue;  // a trailing separator
    if (!name.empty())
      parent /= name;
    name = part.string();
  }
  if (is_absolute(path))
    return std::unexpected(error_of(EACCES));
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(error_of(EINVAL));
  auto dir = resolve(parent.empty() ? "." : parent.native(), O_PATH | O_DIRECTORY);
  if (!dir)
    return std::unexpected(dir.error());
  return std::pair{std::move(*dir), std::move(name)};
}

FsResult<UniqueFd> ScopedDir::open(const std::string& path, const OpenOptions& options) const {
  int flags = options.read && options.write ? O_RDWR : options.write ? O_WRONLY : O_RDONLY;
  if (options.create)
    flags |= O_CREAT;
  if (options.directory)
    flags |= O_DIRECTORY;
  if (options.no_follow)
    flags |= O_NOFOLLOW;
  // Opened without blocking, so that a named pipe or a device cannot hang the caller before it
  // has looked at what it opened. The flag stays: a regular file or a folder reads and writes
  // the same with it, and clearing it would cost more than the open's own walk.
  // openat2 refuses a mode unless the call may create.
  return resolve(path, flags | O_NONBLOCK, options.create ? 0666 : 0);
}

FsResult<ScopedDir> ScopedDir::open_dir(const std::string& path, Follow follow) const {
  const int no_follow = follow == Follow::kNoFinalLink ? O_NOFOLLOW : 0;
  auto fd = resolve(path, O_PATH | O_DIRECTORY | no_follow);
  if (!fd)
    return std::unexpected(fd.error());
  return ScopedDir(std::move(*fd), Scope::kBeneath);
}

FsResult<FileInfo> ScopedDir::stat(const std::string& path, Follow follow) const {
  const int no_follow = follow == Follow::kNoFinalLink ? O_NOFOLLOW : 0;
  auto fd = resolve(path, O_PATH | no_follow);
  if (!fd)
    return std::unexpected(fd.error());
  auto info = stat_fd(fd->get());
  if (!info)
    return std::unexpected(info.error());
  return FileInfo{type_of(info->st_mode), static_cast<std::uint64_t>(info->st_size)};
}

FsResult<std::vector<DirEntry>> ScopedDir::list(const std::string& path) const {
  auto fd = resolve(path, O_RDONLY | O_DIRECTORY);
  if (!fd)
    return std::unexpected(fd.error());
  auto listing = open_listing(std::move(*fd));
  if (!listing)
    return std::unexpected(listing.error());
  return read_entries(listing->get());
}

FsResult<void> ScopedDir::create_dirs(const std::string& path) const {
  // Refused before the first folder is made, so that no part of the path is left behind.
  if (holds_nul(path))
    return std::unexpected(error_of(EINVAL));
  auto current = resolve(".", O_PATH | O_DIRECTORY);
  if (!current)
    return std::unexpected(current.error());
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : std::filesystem::path(path)) {
    if (part.empty() || part == ".")
      continue;
    prefix /= part;
    auto next = resolve(prefix.native(), O_PATH | O_DIRECTORY);
    if (!next && next.error() == std::errc::no_such_file_or_directory && part != "..") {
      // Made in the folder already reached beneath the handle, then reached again from the
      // handle, so a link planted in between still cannot lead outside.
      if (::mkdirat(current->get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return errno_failure();
      next = resolve(prefix.native(), O_PATH | O_DIRECTORY);
    }
    if (!next)
      return std::unexpected(next.error());
    current = std::move(next);
  }
  return {};
}

FsResult<void> ScopedDir::remove_file(const std::string& path) const {
  auto parent = parent_of(path);
  if (!parent)
    return std::unexpected(parent.error());
  if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0)
    return errno_failure();
  return {};
}

FsResult<void> ScopedDir::remove_tree(const std::string& path) const {
  auto parent = parent_of(path);
  if (!parent)
    return std::unexpected(parent.error());
  return remove_entry(parent->first.get(), parent->second.c_str());
}

FsResult<void> ScopedDir::rename(const std::string& from, const std::string& to) const {
  auto source = parent_of(from);
  if (!source)
    return std::unexpected(source.error());
  auto target = parent_of(to);
  if (!target)
    return std::unexpected(target.error());
  if (::renameat(source->first.get(), source->second.c_str(), target->first.get(),
                 target->second.c_str()) != 0)
    return errno_failure();
  return {};
}

FsResult<std::filesystem::path> ScopedDir::canonicalize(const std::string& path) const {
  auto fd = resolve(path, O_PATH);
  if (!fd)
    return std::unexpected(fd.error());
  auto root = fd_path(fd_.get());
  auto target = fd_path(fd->get());
  if (!root)
    return std::unexpected(root.error());
  if (!target)
    return std::unexpected(target.error());
  if (*target == *root)
    return std::filesystem::path(".");
  const std::string prefix = *root == "/" ? *root : *root + "/";
  // The folder was moved between the two look-ups; the answer would not be beneath it.
  if (!target->starts_with(prefix))
    return std::unexpected(error_of(EACCES));
  return std::filesystem::path(target->substr(prefix.size()));
}

}  // namespace tellune::platform
