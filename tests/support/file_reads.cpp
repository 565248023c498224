#include "tests/support/file_reads.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tellune::testing {

FileReads::FileReads(const std::filesystem::path& file)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0 || inotify_add_watch(fd_, file.c_str(), IN_CLOSE_NOWRITE) < 0) {
    const std::error_code error(errno, std::system_category());
    if (fd_ >= 0)
      ::close(fd_);
    throw std::runtime_error("Cannot watch " + file.string() + ": " + error.message());
  }
}

FileReads::~FileReads() {
  ::close(fd_);
}

int FileReads::count() {
  alignas(inotify_event) std::array<char, 4096> events;
  while (true) {
    const ssize_t size = ::read(fd_, events.data(), events.size());
    if (size <= 0)
      return count_;
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      if (event->mask & IN_CLOSE_NOWRITE)
        ++count_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace tellune::testing
