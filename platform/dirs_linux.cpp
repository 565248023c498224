#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/dirs.hpp"
#include "tellune/build_config.hpp"

namespace tellune::platform {
namespace {

// The value of an environment variable when it holds an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/')
    return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// `$variable/com.brisca.tellune`, or `home/fallback/com.brisca.tellune`.
Result<std::filesystem::path> app_dir(const char* variable, const char* fallback) {
  if (auto base = absolute_env(variable))
    return *base / kAppIdentifier;
  auto home = home_dir();
  if (!home)
    return fail(home.error());
  return *home / fallback / kAppIdentifier;
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME"))
    return *home;
  if (auto home = passwd_home())
    return *home;
  return fail("The home folder cannot be determined.");
}

Result<std::filesystem::path> config_dir() {
  return app_dir("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> data_dir() {
  return app_dir("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> local_data_dir() {
  return data_dir();
}

std::filesystem::path program_data_dir() {
#ifdef TELLUNE_TEST_HOOKS
  // Test builds only, so that tests can give each case its own folder; other builds never
  // look at the environment for it.
  if (auto dir = absolute_env("TELLUNE_TEST_PROGRAM_DATA_DIR"))
    return *dir;
#endif
  return build::kProgramDataDir;
}

Result<std::filesystem::path> runtime_dir() {
  if (auto dir = absolute_env("XDG_RUNTIME_DIR"))
    return *dir;
  return fail("The runtime folder (XDG_RUNTIME_DIR) is not set.");
}

}  // namespace tellune::platform
