#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "base/async/blocking_call.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_io.hpp"

namespace tellune::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigits = 8;
constexpr std::string_view kTemporaryEnd = ".tmp";
// Tries at a free temporary name, and at a free set-aside name; past them the folder is full
// of leftovers that something else keeps making.
constexpr int kNameTries = 16;
constexpr unsigned kAsideNames = 10'000;

fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// Whether `name` is a temporary of the file named `file`: "{file}.{8 hex digits}.tmp".
bool is_temporary_of(std::string_view name, std::string_view file) {
  if (!name.starts_with(file) || name.size() != file.size() + 1 + kDigits + kTemporaryEnd.size())
    return false;
  const std::string_view rest = name.substr(file.size());
  return rest.front() == '.' && rest.ends_with(kTemporaryEnd) &&
         std::all_of(rest.begin() + 1, rest.begin() + 1 + kDigits,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

fs::path new_temporary_name(const fs::path& file) {
  // One call to the kernel's generator: a std::random_device probes the processor for its
  // random instructions each time it is made, which costs a trap to the host in a virtual
  // machine on every write. A name is only a guess that O_EXCL checks, so where the call fails
  // the clock's nanoseconds still give each try another name.
  unsigned number = 0;
  if (::getrandom(&number, sizeof number, GRND_NONBLOCK) != sizeof number)
    number = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[kDigits + 8];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", number);
  fs::path temporary = file;
  temporary += suffix;
  return temporary;
}

// Calls `found` with each temporary of `file` whose lock no live writer holds, while this
// process holds it.
template <typename Found>
void for_each_stale(const fs::path& file, const SystemCalls& system, Found found) {
  const std::string name = file.filename().string();
  std::error_code error;
  // A folder that cannot be listed keeps its temporaries for a later write.
  for (fs::directory_iterator it(folder_of(file), error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const fs::path& path = it->path();
    if (!is_temporary_of(path.filename().string(), name))
      continue;
    UniqueFd held(system.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (held && system.flock(held.get(), LOCK_EX | LOCK_NB) == 0)
      found(path);
  }
}

void flush_folder(const fs::path& file, const SystemCalls& system) {
  async::assert_blocking_allowed("A folder flush");
  // Every reader sees the new name (or its absence) already; a folder that cannot be flushed
  // only leaves the change to the system's own write-back, so its failure changes nothing for
  // the caller.
  if (UniqueFd folder(system.open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
      folder) {
    system.fsync(folder.get());
  }
}

std::expected<void, WriteFailure> make_folder_of(const fs::path& file) {
  if (!file.has_parent_path())
    return {};
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error)
    return std::unexpected(WriteFailure{WriteFailure::Step::kFolder, error.value()});
  return {};
}

// A new temporary, open for writing, with its lock held.
struct Temporary {
  fs::path path;
  UniqueFd fd;
  // The permissions it was made with.
  mode_t mode = 0;
};

// A new temporary of `file`, or the errno of its creation.
std::expected<Temporary, int> open_temporary(const fs::path& file, mode_t mode,
                                             const SystemCalls& system) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    fs::path temporary = new_temporary_name(file);
    UniqueFd fd(system.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno == EEXIST)
      continue;
    if (!fd)
      return std::unexpected(errno);
    // Another writer's sweep may have taken the new file for a stale one before its lock was
    // held here, and removed it; a file system without locks leaves it unlocked.
    system.flock(fd.get(), LOCK_EX);
    struct stat info {};
    if (system.fstat(fd.get(), &info) != 0)
      return std::unexpected(errno);
    if (info.st_nlink == 0)
      continue;
    return Temporary{std::move(temporary), std::move(fd), info.st_mode & 07777};
  }
  return std::unexpected(EEXIST);
}

// The same, making the missing folders on the way when told to. They are made only once the
// temporary cannot be, so that a write into a folder that is there costs no look at it.
std::expected<Temporary, WriteFailure> open_temporary_in_folder(const fs::path& file,
                                                                const ReplaceOptions& options) {
  auto opened = open_temporary(file, options.mode, options.system);
  if (!opened && (opened.error() == ENOENT || opened.error() == ENOTDIR) && options.make_folders &&
      file.has_parent_path()) {
    if (auto made = make_folder_of(file); !made)
      return std::unexpected(made.error());
    opened = open_temporary(file, options.mode, options.system);
  }
  if (!opened)
    return std::unexpected(WriteFailure{WriteFailure::Step::kFile, opened.error()});
  return std::move(*opened);
}

// Whether the file open at `fd` is the one at `path` now.
bool holds_named_file(int fd, const fs::path& path, const SystemCalls& system) {
  struct stat held {};
  struct stat named {};
  return system.fstat(fd, &held) == 0 && system.stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

PendingReplacement::PendingReplacement(fs::path file, fs::path temporary, UniqueFd fd,
                                       const ReplaceOptions& options)
    : file_(std::move(file)),
      temporary_(std::move(temporary)),
      fd_(std::move(fd)),
      flush_(options.flush),
      sweep_(options.sweep),
      system_(&options.system.get()) {}

PendingReplacement::PendingReplacement(PendingReplacement&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)),
      flush_(other.flush_),
      sweep_(other.sweep_),
      system_(other.system_) {}

PendingReplacement::~PendingReplacement() {
  if (!temporary_.empty())
    system_->unlink(temporary_.c_str());
}

std::expected<void, int> PendingReplacement::commit() {
  const fs::path temporary = std::exchange(temporary_, {});
  if (system_->rename(temporary.c_str(), file_.c_str()) != 0) {
    const int error = errno;
    system_->unlink(temporary.c_str());
    return std::unexpected(error);
  }
  // The bytes are on the disk already, so the close has nothing left to report.
  fd_ = UniqueFd();
  if (flush_)
    flush_folder(file_, *system_);
  if (sweep_)
    remove_stale_temporaries(file_, *system_);
  return {};
}

void PendingReplacement::keep() {
  temporary_.clear();
  fd_ = UniqueFd();
}

WriteResult<PendingReplacement> prepare_replacement(const fs::path& file, std::string_view bytes,
                                                    ReplaceOptions options) {
  if (options.flush)
    async::assert_blocking_allowed("A durable write");
  auto opened = open_temporary_in_folder(file, options);
  if (!opened)
    return std::unexpected(opened.error());
  const SystemCalls& system = options.system;
  const mode_t made_with = opened->mode;
  PendingReplacement pending(file, std::move(opened->path), std::move(opened->fd), options);
  // A file that is replaced keeps its permissions.
  struct stat present {};
  if (system.stat(file.c_str(), &present) == 0 && S_ISREG(present.st_mode) &&
      (present.st_mode & 07777) != made_with)
    system.fchmod(pending.fd_.get(), present.st_mode & 07777);
  if (!write_all(pending.fd_.get(), bytes, system) ||
      (options.flush && system.fsync(pending.fd_.get()) != 0))
    return std::unexpected(WriteFailure{WriteFailure::Step::kFile, errno});
  return pending;
}

WriteResult<void> replace_file(const fs::path& file, std::string_view bytes,
                               ReplaceOptions options) {
  auto pending = prepare_replacement(file, bytes, options);
  if (!pending)
    return std::unexpected(pending.error());
  if (auto renamed = pending->commit(); !renamed)
    return std::unexpected(WriteFailure{WriteFailure::Step::kFile, renamed.error()});
  return {};
}

std::expected<bool, int> remove_file(const fs::path& file, const SystemCalls& system) {
  if (system.unlink(file.c_str()) != 0)
    return errno == ENOENT ? std::expected<bool, int>(false) : std::unexpected(errno);
  flush_folder(file, system);
  return true;
}

std::vector<fs::path> stale_temporaries(const fs::path& file, const SystemCalls& system) {
  std::vector<fs::path> stale;
  for_each_stale(file, system, [&](const fs::path& path) { stale.push_back(path); });
  return stale;
}

void remove_stale_temporaries(const fs::path& file, const SystemCalls& system) {
  for_each_stale(file, system, [&](const fs::path& stale) { system.unlink(stale.c_str()); });
}

std::expected<FileLock, WriteFailure> lock_file(const fs::path& file, const SystemCalls& system) {
  async::assert_blocking_allowed("A file lock");
  if (auto made = make_folder_of(file); !made)
    return std::unexpected(made.error());
  fs::path lock = folder_of(file) / ("." + file.filename().string() + ".lock");
  while (true) {
    UniqueFd fd(system.open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
      return std::unexpected(WriteFailure{WriteFailure::Step::kFile, errno});
    while (system.flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR)
        return std::unexpected(WriteFailure{WriteFailure::Step::kFile, errno});
    }
    // The holder this one waited for has removed the file it held, and a third may hold a new
    // one by now: only the lock on the file at the name counts.
    if (holds_named_file(fd.get(), lock, system))
      return FileLock(std::move(lock), std::move(fd), system);
  }
}

FileLock::~FileLock() {
  // Removed while still held, so that whoever takes the lock next finds it gone and takes the
  // lock on a new file.
  if (fd_)
    system_->unlink(path_.c_str());
}

std::expected<fs::path, int> set_aside(const fs::path& file, const fs::path& aside,
                                       const SystemCalls& system) {
  for (unsigned number = 0; number < kAsideNames; ++number) {
    fs::path target = aside;
    if (number > 0)
      target += "." + std::to_string(number);
    int moved = system.rename_no_replace(file.c_str(), target.c_str());
    // A file system that cannot rename without replacing still refuses a link over a name.
    if (moved != 0 && errno == EINVAL) {
      moved = system.link(file.c_str(), target.c_str());
      if (moved == 0)
        system.unlink(file.c_str());
    }
    if (moved == 0)
      return target;
    if (errno != EEXIST)
      return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace tellune::platform
