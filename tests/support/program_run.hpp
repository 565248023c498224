#pragma once

// Runs a program to its end the way a person would from a terminal, for tests that check a
// file with the tool that reads it (tar, pg_restore) or prepare something with a tool.

#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace tellune::testing {

struct ProgramRun {
  // The exit code; -1 when the program was ended by a signal or did not finish in time.
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, no input and both outputs read (the first 16 MiB of each kept),
// for at most two minutes. Throws std::runtime_error when it cannot be started.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args);

// Starts `command`, a helper a test leaves running; throws std::runtime_error "cannot start
// NAME: …" when it cannot be started.
platform::Child start_program(std::string_view name, platform::Command command);

// `/bin/sh -c script` with no input and both outputs piped, for tests that start a child
// themselves.
platform::Command piped_shell(std::string script);

}  // namespace tellune::testing
