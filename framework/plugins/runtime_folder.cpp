#include "framework/plugins/runtime_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace tellune::framework {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kUniquePart = 6;  // mkdtemp's XXXXXX

int open_folder(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes every folder of the form that no run holds: the lock is free only when the run that
// took it has let it go, which a run does only once the folder is gone, or has ended.
void remove_abandoned(const fs::path& parent, const std::string& prefix) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    std::error_code kind_error;
    if (name.size() != prefix.size() + kUniquePart || !name.starts_with(prefix) ||
        !entry.is_directory(kind_error) || entry.is_symlink(kind_error))
      continue;
    const int folder = open_folder(entry.path());
    if (folder < 0)
      continue;
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
      std::error_code removal;
      fs::remove_all(entry.path(), removal);
    }
    ::close(folder);
  }
}

bool same_file(int held, const fs::path& named) {
  struct stat of_held {};
  struct stat of_named {};
  return ::fstat(held, &of_held) == 0 && ::lstat(named.c_str(), &of_named) == 0 &&
         of_held.st_dev == of_named.st_dev && of_held.st_ino == of_named.st_ino;
}

}  // namespace

Result<RuntimeFolder> RuntimeFolder::make(const fs::path& parent, const std::string& prefix) {
  remove_abandoned(parent, prefix);
  while (true) {
    std::string made = (parent / (prefix + std::string(kUniquePart, 'X'))).string();
    if (::mkdtemp(made.data()) == nullptr)
      return fail("Cannot make a folder in " + parent.string() + ": " + std::strerror(errno));
    const int lock = open_folder(made);
    if (lock < 0) {
      const std::string why = std::strerror(errno);
      ::rmdir(made.c_str());
      return fail("Cannot open " + made + ": " + why);
    }
    // Another run clearing what was left may have come upon the new folder before it was held,
    // and removed it or be about to: then it is made again. A file system without locks keeps
    // it unheld, where no run can take it for abandoned either.
    const bool taken = ::flock(lock, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (taken && same_file(lock, made))
      return RuntimeFolder(std::move(made), lock);
    ::close(lock);
  }
}

RuntimeFolder::RuntimeFolder(RuntimeFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {
  other.path_.clear();
}

RuntimeFolder::~RuntimeFolder() {
  if (!path_.empty()) {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  if (lock_ >= 0)
    ::close(lock_);
}

}  // namespace tellune::framework
