#pragma once

// Whole-file reads and whole writes, retried across interruptions and short transfers, and
// files kept for their owner's eyes only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/system_calls.hpp"

namespace tellune::platform {

// The bytes of the file at `path`; none when it (or a folder on its path) does not exist; the
// errno of any other failure.
std::expected<std::optional<std::string>, int> read_file_if_present(
    const std::filesystem::path& path);
// The same read into `out`, which keeps its memory for the next read: true with the bytes in
// `out`, false when the file does not exist (`out` is then empty).
std::expected<bool, int> read_file_into(const std::filesystem::path& path, std::string& out);

// Which file a path names, and its state: two equal stamps of one path mean that nothing
// replaced, wrote or touched the file in between, as far as the file system's clock tells. A
// missing file (or folder on the path) has a stamp of its own.
struct FileStamp {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` now, without reading it; the errno of a failed look.
std::expected<FileStamp, int> file_stamp(const std::filesystem::path& path);
// read_file_into, giving the stamp of the very file that was read.
std::expected<FileStamp, int> read_file_stamped(const std::filesystem::path& path,
                                                std::string& out);

// Why read_regular_file_within refused a file.
enum class CappedReadFailure { kNotRegular, kTooLarge, kUnreadable };

// The bytes of the regular file at `path` (links followed) when it holds at most `limit` bytes.
// The path is opened once and the open file is checked, so a file swapped for another kind
// (a FIFO, a device) is refused without blocking, and at most one byte beyond `limit` is read,
// so a file that grows after the check is refused rather than read without end.
std::expected<std::string, CappedReadFailure> read_regular_file_within(
    const std::filesystem::path& path, std::size_t limit);

// At most `most` bytes from the current position of `fd` (fewer only at the file's end), in
// storage sized by the file's own size, so that a small file costs little.
std::expected<std::string, std::error_code> read_at_most(int fd, std::size_t most);

// Writes all of `bytes` to `fd` through `system`; false with errno set when the system refused,
// or took nothing (EIO).
bool write_all(int fd, std::string_view bytes, const SystemCalls& system = real_system_calls());

// Makes `path` a regular file that only its owner may read or write (mode 0600), for a program
// that fills it itself: created empty, with the missing folders on its way, when it does not
// exist; narrowed to that mode when it does. A link in its place is refused (ELOOP), and so is
// anything but a regular file (EINVAL).
std::expected<void, int> keep_private_file(const std::filesystem::path& path);

// The system's own description of the error number `error` ("No such file or directory").
std::string system_message(int error);

}  // namespace tellune::platform
