#pragma once

// Installing the container runtime when this computer has none: the virtualisation check, then
// the pinned installer, kept in the data folder's `installers` and reused while its SHA-256
// still matches, otherwise streamed anew from its official host, proven by its digest and only
// then installed. Here the installer is the container desktop's Debian package, installed
// through the desktop's privilege prompt ("pkexec apt-get install -y {file}"); the console
// window sees the download's progress and the start of the installation as "docker:download"
// events.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "src/local_stack/docker_runtime.hpp"

namespace tellune::local_stack {

// The pinned installer; all three are settings of the build.
struct RuntimeInstaller {
  // An https address on the installer's official host.
  std::string url;
  // The name the installer is kept under in `installers`.
  std::string file_name;
  // 64 lower-case hexadecimal characters.
  std::string sha256;
};

// The build's installer. Test builds take `TELLUNE_TEST_RUNTIME_INSTALLER_URL` and
// `TELLUNE_TEST_RUNTIME_INSTALLER_SHA256` instead when they are set.
RuntimeInstaller docker_desktop_installer();

// How long the preparation's steps may take and how large the download may grow. Managed
// state; without one registered these defaults hold. Tests register shorter ones.
struct RuntimePreparationLimits {
  // 5 GiB.
  std::uint64_t max_download = std::uint64_t{5} << 30;
  std::chrono::milliseconds progress_interval{250};
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // The whole request, reading the body included.
  std::chrono::milliseconds download_timeout = std::chrono::seconds(1800);
  std::chrono::milliseconds install_timeout = std::chrono::seconds(1800);
  // The free storage the data folder's drive must have before anything is downloaded.
  std::uint64_t required_free_storage = std::uint64_t{4} << 30;
  // How long a started container desktop is waited for.
  EngineWait engine_wait{};
#ifdef TELLUNE_TEST_HOOKS
  // The certificate authority the installer's host must chain to, in place of the system's.
  std::string test_root_ca_pem{};
#endif
};

RuntimePreparationLimits preparation_limits(const framework::App& app);

// Success of a preparation step: whether the computer must restart before the runtime works.
struct InstallOutcome {
  bool restart_required = false;
};

inline constexpr std::string_view kInstallingMessage =
    "Installing local runtime… Approve any system installation prompts.";

// The file's SHA-256 digest as 64 lower-case hexadecimal characters, read in pieces of 64 KiB;
// the system's text when it cannot be opened or read. Blocks.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The download's partial file: `kept` with its extension replaced by "part".
std::filesystem::path partial_download_path(const std::filesystem::path& kept);

// Follows a redirect only while at most four addresses have been asked for and only to https on
// the host of `installer_url` (the host alone: the port is not compared); refuses otherwise with
// "The runtime installer redirected outside its official host".
platform::http::RedirectPolicy installer_redirect_policy(std::string_view installer_url);

// Whether this computer can run the container runtime's virtual machines. A Linux kernel runs
// containers itself, so this always counts as usable without a restart.
boost::asio::awaitable<Result<InstallOutcome>> ensure_wsl(framework::App app);

// "pkexec apt-get install -y {package}", with its streams connected to nothing.
platform::Command package_install_command(const std::filesystem::path& package);

// The outcome of an installer's exit code: 0 done, 3010 done with a restart required, anything
// else "The runtime installer could not finish. …".
Result<InstallOutcome> installer_exit_outcome(int code);

// The whole installation: the virtualisation check (a restart it asks for ends the
// installation at once), the kept installer or a fresh download (progress events
// {"received", "total"} at most once per interval), the phase event {"message"}, then the
// installer, waited for within its limit. Every failure is one message for the person; a failed
// download leaves no partial file and the kept installer as it was. It neither checks whether
// the runtime is installed already nor starts it.
boost::asio::awaitable<Result<InstallOutcome>> install_container_runtime(
    framework::App app, RuntimeInstaller installer);

}  // namespace tellune::local_stack
