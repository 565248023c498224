#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace tellune::platform {

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

}  // namespace tellune::platform
