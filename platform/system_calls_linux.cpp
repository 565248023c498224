#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/system_calls.hpp"

namespace tellune::platform {

int SystemCalls::open(const char* path, int flags, mode_t mode) const {
  return ::open(path, flags, mode);
}

ssize_t SystemCalls::write(int fd, const void* data, std::size_t size) const {
  return ::write(fd, data, size);
}

int SystemCalls::fsync(int fd) const {
  return ::fsync(fd);
}

int SystemCalls::fstat(int fd, struct stat* info) const {
  return ::fstat(fd, info);
}

int SystemCalls::stat(const char* path, struct stat* info) const {
  return ::stat(path, info);
}

int SystemCalls::fchmod(int fd, mode_t mode) const {
  return ::fchmod(fd, mode);
}

int SystemCalls::flock(int fd, int operation) const {
  return ::flock(fd, operation);
}

int SystemCalls::rename(const char* from, const char* to) const {
  return ::rename(from, to);
}

int SystemCalls::rename_no_replace(const char* from, const char* to) const {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int SystemCalls::link(const char* from, const char* to) const {
  return ::link(from, to);
}

int SystemCalls::unlink(const char* path) const {
  return ::unlink(path);
}

const SystemCalls& real_system_calls() {
  static const SystemCalls calls;
  return calls;
}

}  // namespace tellune::platform
