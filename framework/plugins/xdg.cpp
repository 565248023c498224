#include "framework/plugins/xdg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tellune::framework::xdg {
namespace {

std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/')
    return {};
  return value;
}

Result<std::filesystem::path> home_based(const char* variable, const char* fallback) {
  if (auto path = absolute_env(variable); !path.empty())
    return path;
  const auto home = absolute_env("HOME");
  if (home.empty())
    return fail(std::string("Cannot find the home folder to place ") + fallback + " in.");
  return home / fallback;
}

}  // namespace

Result<std::filesystem::path> config_home() {
  return home_based("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> data_home() {
  return home_based("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> runtime_dir() {
  if (auto path = absolute_env("XDG_RUNTIME_DIR"); !path.empty())
    return path;
  auto tmp = absolute_env("TMPDIR");
  if (tmp.empty())
    tmp = "/tmp";
  const auto dir = tmp / ("tellune-runtime-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Cannot create the runtime folder " + dir.string() + ".");
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0)
    return fail("The runtime folder " + dir.string() + " is not private to this user.");
  return dir;
}

}  // namespace tellune::framework::xdg
