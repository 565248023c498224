#include "src/local_stack/windows_runtime_scripts.hpp"

#include "src/local_stack/powershell_literal.hpp"
#include "src/local_stack/powershell_path.hpp"

namespace tellune::local_stack::windows {

std::string powershell_program(std::string_view system_dir) {
  return std::string(system_dir) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::string wsl_program(std::string_view system_dir) {
  return std::string(system_dir) + "\\wsl.exe";
}

std::string installer_script(const std::filesystem::path& installer) {
  const std::string path = shell::powershell_path_literal(installer);
  return "$ErrorActionPreference='Stop'; $s=Get-AuthenticodeSignature -LiteralPath " + path +
         "; if ($s.Status -ne 'Valid') { exit 1 }; $p=Start-Process -FilePath " + path +
         " -ArgumentList 'install','--user' -Wait -PassThru; exit $p.ExitCode";
}

std::string wsl_enable_script(std::string_view system_dir) {
  return "$ErrorActionPreference='Stop'; $p=Start-Process -FilePath '" +
         quote_powershell_literal(wsl_program(system_dir)) +
         "' -Verb RunAs -ArgumentList '--install','--no-distribution' -PassThru -Wait; exit "
         "$p.ExitCode";
}

platform::Command powershell_command(std::string_view system_dir, std::string script) {
  return platform::Command{
      .program = powershell_program(system_dir),
      .args = {"-NoProfile", "-NonInteractive", "-Command", std::move(script)},
      .in = platform::Stdio::null(),
      .out = platform::Stdio::null(),
      .err = platform::Stdio::null(),
  };
}

platform::Command wsl_status_command(std::string_view system_dir) {
  return platform::Command{
      .program = wsl_program(system_dir),
      .args = {"--status"},
      .in = platform::Stdio::null(),
      .out = platform::Stdio::null(),
      .err = platform::Stdio::null(),
  };
}

Result<bool> wsl_status_outcome(StepEnd end) {
  switch (end.kind) {
    case StepEnd::Kind::kTimedOut:
      return fail("Windows could not check its local runtime features. Restart and retry.");
    case StepEnd::Kind::kNotStarted:
      return fail(
          "This Windows installation does not provide WSL. Update Windows or connect to a "
          "company server.");
    case StepEnd::Kind::kExited:
      break;
  }
  return end.code == 0;
}

Result<InstallOutcome> wsl_enable_outcome(StepEnd end) {
  if (end.kind == StepEnd::Kind::kTimedOut)
    return fail("Windows feature preparation took too long. Restart and retry.");
  if (end.kind == StepEnd::Kind::kNotStarted)
    return fail(end.system_error);
  if (end.code == 0 || end.code == 3010)
    return InstallOutcome{.restart_required = true};
  return fail(
      "Windows could not enable its local runtime features. Approve the system prompt; if "
      "virtualization is disabled or restricted by your organization, contact your "
      "administrator or connect to a company server.");
}

}  // namespace tellune::local_stack::windows
