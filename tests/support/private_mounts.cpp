#include "tests/support/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tellune::testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refused(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::string> enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("no mount namespace of its own: ") + std::strerror(errno);
  // Mounts made here must not reach the machine's namespace through shared propagation.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts cannot be kept private: ") + std::strerror(errno);
  return std::nullopt;
}

SmallDisk::SmallDisk(fs::path folder, std::size_t bytes) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tellune-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    refused("cannot mount a tmpfs on " + folder_.string());
}

SmallDisk::~SmallDisk() {
  ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() const {
  const fs::path filler = folder_ / kFiller;
  platform::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd)
    refused("cannot fill " + folder_.string());
  const std::vector<char> chunk(64 * 1024, 'f');
  // Down to single bytes, so that no part of a page is left either.
  for (std::size_t size = chunk.size(); size > 0;) {
    if (::write(fd.get(), chunk.data(), size) < 0) {
      if (errno != ENOSPC)
        refused("cannot fill " + folder_.string());
      size /= 2;
    }
  }
}

void SmallDisk::make_room() const {
  fs::remove(folder_ / kFiller);
}

ReadOnlyFolder::ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
  if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0)
    refused("cannot mount " + folder_.string() + " over itself");
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    const int error = errno;
    ::umount2(folder_.c_str(), MNT_DETACH);
    errno = error;
    refused("cannot make " + folder_.string() + " read-only");
  }
}

ReadOnlyFolder::~ReadOnlyFolder() {
  ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace tellune::testing
