#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tellune::platform {

// The error that the system call which just failed left in errno.
inline std::error_code last_error() {
  return {errno, std::system_category()};
}

// In a forked child that could not become its program: tells the parent why through the
// report pipe (errno as it stands, an int) and ends the child. Async-signal-safe.
[[noreturn]] inline void report_errno_and_exit(int report_fd) {
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace tellune::platform
