#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace tellune::platform {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_of(const struct stat& info) {
  return {.present = true,
          .device = static_cast<std::uint64_t>(info.st_dev),
          .inode = static_cast<std::uint64_t>(info.st_ino),
          .size = static_cast<std::int64_t>(info.st_size),
          .modified_ns = nanoseconds(info.st_mtim),
          .changed_ns = nanoseconds(info.st_ctim)};
}

}  // namespace

std::expected<std::optional<std::string>, int> read_file_if_present(
    const std::filesystem::path& path) {
  std::string bytes;
  const std::expected<bool, int> present = read_file_into(path, bytes);
  if (!present)
    return std::unexpected(present.error());
  if (!*present)
    return std::nullopt;
  return bytes;
}

std::expected<bool, int> read_file_into(const std::filesystem::path& path, std::string& out) {
  const std::expected<FileStamp, int> read = read_file_stamped(path, out);
  if (!read)
    return std::unexpected(read.error());
  return read->present;
}

std::expected<FileStamp, int> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return FileStamp{};
    return std::unexpected(errno);
  }
  return stamp_of(info);
}

std::expected<FileStamp, int> read_file_stamped(const std::filesystem::path& path,
                                                std::string& out) {
  out.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR)
      return FileStamp{};
    return std::unexpected(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return std::unexpected(errno);
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::unexpected(errno);
    if (count == 0)
      return stamp_of(info);
    out.append(buffer, static_cast<std::size_t>(count));
  }
}

std::expected<std::string, CappedReadFailure> read_regular_file_within(
    const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; reads of a regular file
  // never block on it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file)
    return std::unexpected(CappedReadFailure::kUnreadable);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return std::unexpected(CappedReadFailure::kUnreadable);
  if (!S_ISREG(status.st_mode))
    return std::unexpected(CappedReadFailure::kNotRegular);
  if (static_cast<std::uintmax_t>(status.st_size) > limit)
    return std::unexpected(CappedReadFailure::kTooLarge);
  // The size only guides the allocation: the file may have changed since fstat.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
  char buffer[64 * 1024];
  while (bytes.size() <= limit) {
    const std::size_t wanted = std::min(sizeof buffer, limit + 1 - bytes.size());
    const ssize_t count = ::read(file.get(), buffer, wanted);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::unexpected(CappedReadFailure::kUnreadable);
    if (count == 0)
      return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return std::unexpected(CappedReadFailure::kTooLarge);
}

std::expected<std::string, std::error_code> read_at_most(int fd, std::size_t most) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  constexpr std::size_t kFirstChunk = 64 * 1024;
  const auto hint = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  std::string bytes(std::min(most, std::max(hint + 1, kFirstChunk)), '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (filled == most)
        break;
      bytes.resize(std::min(most, filled * 2));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::unexpected(std::error_code(errno, std::generic_category()));
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

bool write_all(int fd, std::string_view bytes, const SystemCalls& system) {
  while (!bytes.empty()) {
    const ssize_t count = system.write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return false;
    // A write that takes nothing would loop for ever.
    if (count == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::expected<void, int> keep_private_file(const std::filesystem::path& path) {
  std::error_code made;
  std::filesystem::create_directories(path.parent_path(), made);
  if (made)
    return std::unexpected(made.value());
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file)
    return std::unexpected(errno);
  struct stat seen {};
  if (::fstat(file.get(), &seen) != 0)
    return std::unexpected(errno);
  if (!S_ISREG(seen.st_mode))
    return std::unexpected(EINVAL);
  // The mode given to open counts only for a new file, and then less the umask.
  if (::fchmod(file.get(), 0600) != 0)
    return std::unexpected(errno);
  return {};
}

std::string system_message(int error) {
  return std::system_category().message(error);
}

}  // namespace tellune::platform
