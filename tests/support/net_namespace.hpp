#pragma once

// Runs a program in a private user and network namespace, where only a loopback interface
// exists, so that a test can hold or leave free a fixed port (the local server's 3000) without
// touching the machine's ports or racing the other tests. Needs unprivileged user namespaces
// (or root); a test skips with `NamespaceRun::unavailable` when the system refuses them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tellune::testing {

struct NamespaceRun {
  // Why the namespace could not be made; the other members are then empty.
  std::optional<std::string> unavailable;
  // The exit code, or -1 when a signal ended the program.
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct NamespaceCommand {
  // argv[0] is the program's absolute path.
  std::vector<std::string> argv;
  // The program's whole environment.
  std::map<std::string, std::string> env;
  // A port of 127.0.0.1 held listening (accepting through the kernel's backlog) for the whole
  // run.
  std::optional<std::uint16_t> listen_port;
};

// Runs the command to its end. A failure to set up the namespace other than the system refusing
// it, or to start the program, gives exit code 127 with the reason in `err`.
NamespaceRun run_in_net_namespace(const NamespaceCommand& command);

}  // namespace tellune::testing
