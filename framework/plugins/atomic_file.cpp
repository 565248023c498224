#include "framework/plugins/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tellune::framework {
namespace {

std::unexpected<Error> write_error(const std::filesystem::path& path, int error) {
  return fail("Cannot write " + path.string() + ": " + std::strerror(error) + ".");
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          Durability durability) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return write_error(path, ec.value());

  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return write_error(path, errno);
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return write_error(path, error);
  };
  ::fchmod(fd, 0644);
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return abandon(errno);
    done += static_cast<std::size_t>(n);
  }
  if (durability == Durability::kSurvivesCrash && ::fsync(fd) != 0)
    return abandon(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return write_error(path, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return write_error(path, error);
  }
  return {};
}

}  // namespace tellune::framework
