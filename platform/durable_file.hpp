#pragma once

// Files replaced whole, so that a reader, or the next start after a crash or a power cut, finds
// the old or the new bytes and never a part of them. The new bytes go to a temporary sibling of
// the file, "{name}.{8 hex digits}.tmp", which is flushed to the disk and renamed over the file;
// the folder is flushed then, so that the rename lasts too. A failure (a full disk, a file too
// large) leaves the old file as it was and no temporary behind.
//
// A writer holds a lock on its temporary from its creation until the rename, so that the
// temporaries of writers that ended before their rename (killed, or a power cut) can be told
// from those of live writers, in this process or another. A replacement removes the stale
// temporaries of its file once its own rename is done, unless told that this run has done so
// already: a writer that replaces one file often sweeps on its first replacement of a run.
//
// Every call on a file goes through a table of system calls (the real ones unless a test hands
// in its own); folders are made and listed through the standard library.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/system_calls.hpp"
#include "platform/unique_fd.hpp"

namespace tellune::platform {

// A failed write: the step that failed and the system's error number.
struct WriteFailure {
  enum class Step { kFolder, kFile };
  Step step = Step::kFile;
  int error = 0;
};

template <typename T>
using WriteResult = std::expected<T, WriteFailure>;

struct ReplaceOptions {
  // The permissions of a new file, less the umask; a file that is replaced keeps its own.
  mode_t mode = 0600;
  // Whether the bytes must survive a crash of the system, or only ever be read whole.
  bool flush = true;
  // Whether missing folders on the way are made, or the write fails (ENOENT).
  bool make_folders = true;
  // Whether the stale temporaries of the file are removed after the rename.
  bool sweep = true;
  std::reference_wrapper<const SystemCalls> system = real_system_calls();
};

// The new bytes of one file, whole in their locked temporary and flushed, waiting to replace
// it. Dropped before `commit`, the temporary is removed.
class PendingReplacement {
 public:
  PendingReplacement(PendingReplacement&& other) noexcept;
  PendingReplacement& operator=(PendingReplacement&&) = delete;
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;
  ~PendingReplacement();

  // Renames the temporary over the file, flushes the folder and removes the stale temporaries
  // of the file (unless told not to). On a failed rename (its error number) the temporary is
  // removed and the file is as it was. Called at most once.
  std::expected<void, int> commit();

  // Leaves the temporary where it is, its lock released, instead of renaming it: for a caller
  // that cannot yet tell whether the old or the new bytes are the file's (a digest of them kept
  // elsewhere may still be stored), and keeps both until it can. It then counts among the stale
  // temporaries, and the next replacement of the file removes it. Called at most once.
  void keep();

 private:
  friend WriteResult<PendingReplacement> prepare_replacement(const std::filesystem::path&,
                                                             std::string_view, ReplaceOptions);
  PendingReplacement(std::filesystem::path file, std::filesystem::path temporary, UniqueFd fd,
                     const ReplaceOptions& options);

  std::filesystem::path file_;
  // Empty once renamed or removed.
  std::filesystem::path temporary_;
  // Holds the lock on the temporary until the rename is done.
  UniqueFd fd_;
  bool flush_ = true;
  bool sweep_ = true;
  const SystemCalls* system_;
};

// Writes `bytes` to a new temporary sibling of `file` and flushes it (step kFile), first
// creating the folder of `file` with its missing parents where it is missing, unless told not
// to (step kFolder).
WriteResult<PendingReplacement> prepare_replacement(const std::filesystem::path& file,
                                                    std::string_view bytes,
                                                    ReplaceOptions options = {});

// Replaces `file` by `bytes`: prepare_replacement, then commit.
WriteResult<void> replace_file(const std::filesystem::path& file, std::string_view bytes,
                               ReplaceOptions options = {});

// Removes `file` and flushes its folder, so that the removal lasts a crash: true when there was
// a file, false when there was none; the errno of a failed removal. A removal needs no free
// space, so it also succeeds on a full disk.
std::expected<bool, int> remove_file(const std::filesystem::path& file,
                                     const SystemCalls& system = real_system_calls());

// The temporaries of `file` that no live writer holds: those that writers left when they ended
// before their rename.
std::vector<std::filesystem::path> stale_temporaries(
    const std::filesystem::path& file, const SystemCalls& system = real_system_calls());
// Removes them, as every replacement does after its rename.
void remove_stale_temporaries(const std::filesystem::path& file,
                              const SystemCalls& system = real_system_calls());

// A lock that every process that reads, changes and writes `file` back holds around all three,
// so that none of them loses another's change, while the value lives; taking it waits for the
// holder. It is held on ".{name}.lock" beside the file, which is made (with its folder) when
// missing and removed by its holder as it lets go, so that nothing is left beside the file. A
// lock file left by a holder that was killed is taken, and removed, by the next one.
class FileLock {
 public:
  FileLock(std::filesystem::path path, UniqueFd fd, const SystemCalls& system)
      : path_(std::move(path)), fd_(std::move(fd)), system_(&system) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  const SystemCalls* system_;
};

std::expected<FileLock, WriteFailure> lock_file(const std::filesystem::path& file,
                                                const SystemCalls& system = real_system_calls());

// Moves the damaged file `file` to `aside`, or, when an earlier copy has that name already, to
// "{aside}.1", "{aside}.2" and so on: an earlier copy is never replaced. Gives the name it took,
// or the system's error number.
std::expected<std::filesystem::path, int> set_aside(
    const std::filesystem::path& file, const std::filesystem::path& aside,
    const SystemCalls& system = real_system_calls());

}  // namespace tellune::platform
