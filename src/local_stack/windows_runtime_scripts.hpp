#pragma once

// The Windows forms of preparing a computer for the container runtime: the command lines that
// check and enable the virtualisation feature (WSL) and that check the installer's signature
// and run it as a per-user installation, and how their exit codes are judged. Programs are
// named by absolute paths under the system folder, since Windows looks for a bare program name
// in the application's own folder first.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "src/local_stack/runtime_installer.hpp"

namespace tellune::local_stack::windows {

// "{system_dir}\WindowsPowerShell\v1.0\powershell.exe".
std::string powershell_program(std::string_view system_dir);
// "{system_dir}\wsl.exe".
std::string wsl_program(std::string_view system_dir);

// The signature check and per-user installation, with the installer's path as a PowerShell
// literal in both places.
std::string installer_script(const std::filesystem::path& installer);
// The elevated "wsl.exe --install --no-distribution", waited for, exiting with its code.
std::string wsl_enable_script(std::string_view system_dir);

// powershell.exe -NoProfile -NonInteractive -Command {script}, streams connected to nothing.
platform::Command powershell_command(std::string_view system_dir, std::string script);
// wsl.exe --status, streams connected to nothing.
platform::Command wsl_status_command(std::string_view system_dir);

// How a waited-for step ended.
struct StepEnd {
  enum class Kind { kExited, kTimedOut, kNotStarted };
  Kind kind = Kind::kExited;
  int code = 0;
  // Why the program could not be started or waited for: the system's text.
  std::string system_error{};
};

// "wsl.exe --status": exit 0 means usable (true); any other code means the feature must be
// enabled (false). A time-out or a missing program is a message for the person.
Result<bool> wsl_status_outcome(StepEnd end);

// The enable step: exit 0 or 3010 both need a restart; a time-out or any other code is a
// message for the person, and PowerShell not starting the system's text.
Result<InstallOutcome> wsl_enable_outcome(StepEnd end);

}  // namespace tellune::local_stack::windows
