#include <sys/statvfs.h>

#include <cerrno>

#include "src/local_stack/free_storage.hpp"

namespace tellune::local_stack {

Result<std::uint64_t> available_storage(const std::filesystem::path& path) {
  struct statvfs stats {};
  int result = 0;
  do {
    result = ::statvfs(path.c_str(), &stats);
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    return fail("Could not determine available storage. Retry setup.");
  // The blocks left to unprivileged users: the reserve kept for the superuser is not room the
  // application may count on.
  return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
}

}  // namespace tellune::local_stack
