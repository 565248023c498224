#include "tests/support/net_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tellune::testing {
namespace {

// What the child tells the parent when it fails before exec: the step and its errno.
struct ChildFailure {
  int step = 0;
  int error = 0;
};

enum Step { kUnshare = 1, kIdMaps, kLoopback, kListen, kExec };

constexpr const char* step_name(int step) {
  switch (step) {
    case kUnshare:
      return "unshare";
    case kIdMaps:
      return "writing the id maps";
    case kLoopback:
      return "bringing up loopback";
    case kListen:
      return "listening";
    default:
      return "exec";
  }
}

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

// Without CLOEXEC: the program inherits the listening socket, so the port stays held.
bool listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd, 16) == 0;
}

std::string read_all(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
    bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

[[noreturn]] void give_up(int report, int step) {
  ChildFailure failure{step, errno};
  (void)!::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// Only async-signal-safe calls from here to exec: the test process may have threads.
[[noreturn]] void run_child(const NamespaceCommand& command, const std::string& uid_map,
                            const std::string& gid_map, char* const* argv, char* const* envp,
                            int out, int err, int report) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    give_up(report, kUnshare);
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid_map) ||
      !write_file("/proc/self/gid_map", gid_map))
    give_up(report, kIdMaps);
  if (!loopback_up())
    give_up(report, kLoopback);
  if (command.listen_port && !listen_on(*command.listen_port))
    give_up(report, kListen);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::execve(argv[0], argv, envp);
  give_up(report, kExec);
}

}  // namespace

NamespaceRun run_in_net_namespace(const NamespaceCommand& command) {
  NamespaceRun run;
  // Everything the child needs is prepared before fork.
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : command.env)
    env_texts.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (const std::string& arg : command.argv)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : env_texts)
    envp.push_back(text.data());
  envp.push_back(nullptr);

  int out = ::memfd_create("namespace-out", MFD_CLOEXEC);
  int err = ::memfd_create("namespace-err", MFD_CLOEXEC);
  int report[2];
  if (out < 0 || err < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    run.exit_code = 127;
    run.err = "cannot prepare the namespace run: " + std::string(std::strerror(errno));
    return run;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    run.exit_code = 127;
    run.err = "cannot fork: " + std::string(std::strerror(errno));
    return run;
  }
  if (pid == 0)
    run_child(command, uid_map, gid_map, argv.data(), envp.data(), out, err, report[1]);
  ::close(report[1]);
  ChildFailure failure;
  const bool failed = ::read(report[0], &failure, sizeof failure) == sizeof failure;
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.out = read_all(out);
  run.err = read_all(err);
  ::close(out);
  ::close(err);
  if (failed) {
    const std::string reason =
        std::string(step_name(failure.step)) + " failed: " + std::strerror(failure.error);
    if (failure.step == kUnshare || failure.step == kIdMaps) {
      run.unavailable = "user and network namespaces are not available here (" + reason + ")";
    } else {
      run.exit_code = 127;
      run.err = reason;
    }
    return run;
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace tellune::testing
