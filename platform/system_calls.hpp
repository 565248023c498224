#pragma once

// The system calls that the durable writer makes, behind a small table that a test can stand
// in for, so that a full disk, a failing flush, a short write or a slow flush can be made
// without a broken disk, a special mount or root. Each entry answers as the call of the same
// name does: its result, with errno set on a failure. The table the writer is given by default
// makes the real calls; a test derives from it and overrides only the calls it changes.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace tellune::platform {

class SystemCalls {
 public:
  SystemCalls() = default;
  SystemCalls(const SystemCalls&) = delete;
  SystemCalls& operator=(const SystemCalls&) = delete;
  virtual ~SystemCalls() = default;

  virtual int open(const char* path, int flags, mode_t mode) const;
  virtual ssize_t write(int fd, const void* data, std::size_t size) const;
  virtual int fsync(int fd) const;
  virtual int fstat(int fd, struct stat* info) const;
  virtual int stat(const char* path, struct stat* info) const;
  virtual int fchmod(int fd, mode_t mode) const;
  virtual int flock(int fd, int operation) const;
  virtual int rename(const char* from, const char* to) const;
  // renameat2 with RENAME_NOREPLACE, both paths taken from the working folder.
  virtual int rename_no_replace(const char* from, const char* to) const;
  virtual int link(const char* from, const char* to) const;
  virtual int unlink(const char* path) const;
};

// The table of the real calls; it holds no state.
const SystemCalls& real_system_calls();

}  // namespace tellune::platform
