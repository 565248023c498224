#include "tests/support/program_run.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/process.hpp"

namespace tellune::testing {

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args) {
  auto child = platform::start_child(platform::Command{.program = program,
                                                       .args = args,
                                                       .in = platform::Stdio::null(),
                                                       .out = platform::Stdio::pipe(),
                                                       .err = platform::Stdio::pipe()});
  if (!child)
    throw std::runtime_error("cannot run " + program + ": " + child.error().message);
  constexpr platform::OutputCap kCap{.bytes = 16 << 20, .keep = platform::OutputCap::Keep::kHead};
  auto outcome = child->run_to_end(kCap, kCap, std::chrono::minutes(2));
  if (!outcome)
    throw std::runtime_error("cannot watch " + program + ": " + outcome.error().message);
  ProgramRun run{.out = std::move(outcome->out.bytes), .err = std::move(outcome->err.bytes)};
  if (outcome->status && outcome->status->code)
    run.code = *outcome->status->code;
  return run;
}

platform::Child start_program(std::string_view name, platform::Command command) {
  auto child = platform::start_child(std::move(command));
  if (!child)
    throw std::runtime_error("cannot start " + std::string(name) + ": " + child.error().message);
  return std::move(*child);
}

platform::Command piped_shell(std::string script) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::pipe();
  return command;
}

}  // namespace tellune::testing
