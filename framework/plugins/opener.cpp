#include "framework/plugins/opener.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// What went wrong with an ended opener, none when it succeeded.
std::optional<std::string> exit_failure(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "xdg-open exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "xdg-open ended by signal " + std::to_string(WTERMSIG(status));
  return std::nullopt;
}

void report_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (const std::optional<std::string> failure = exit_failure(status))
    std::fprintf(stderr, "opener: %s\n", failure->c_str());
}

// Whether the child `pid` ended within `wait`: its status then, none while it still runs.
// Without a process descriptor the opener is not waited for.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0)
    return std::nullopt;
  pollfd ended{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int ready = 0;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  if (ready != 1)
    return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::nullopt;
  }
  return status;
}

}  // namespace

Result<void> open_url(std::string_view url, std::chrono::milliseconds wait) {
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
  const std::optional<int> status = wait_for_exit(pid, wait);
  if (!status) {
    std::thread(report_exit, pid).detach();
    return {};
  }
  if (const std::optional<std::string> failure = exit_failure(*status))
    return fail("Cannot open " + arg1 + ": " + *failure + ".");
  return {};
}

}  // namespace tellune::framework
