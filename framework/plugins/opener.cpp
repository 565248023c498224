#include "framework/plugins/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace tellune::framework {
namespace {

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty())
      continue;
    std::string candidate = std::string(dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
      return candidate;
  }
  return std::nullopt;
}

void report_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "opener: xdg-open exited with status %d\n", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    std::fprintf(stderr, "opener: xdg-open ended by signal %d\n", WTERMSIG(status));
}

}  // namespace

Result<void> open_url(std::string_view url) {
  if (url.empty())
    return fail("There is no address to open.");
  if (url.front() == '-')
    return fail("Cannot open " + std::string(url) + ": it is not an address.");
  const auto program = find_on_path("xdg-open");
  if (!program)
    return fail("Cannot open " + std::string(url) + ": xdg-open was not found on PATH.");

  std::string arg0 = *program;
  std::string arg1(url);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv, environ);
  if (error != 0)
    return fail("Cannot open " + arg1 + ": " + std::strerror(error) + ".");
  std::thread(report_exit, pid).detach();
  return {};
}

}  // namespace tellune::framework
