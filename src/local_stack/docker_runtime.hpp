#pragma once

// The container engine's command-line tool (`docker`) and its engine: finding the tool,
// preparing its command line, working out which engine it talks to (and refusing one on
// another computer), asking whether that engine answers, starting the container desktop when
// it does not, the local status the console pages show, and the private docker configuration
// of a stack folder. Everything here blocks (child processes, up to minutes), so callers run it
// in blocking jobs, never on the event loop or in a task of the runtime.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/process.hpp"

namespace tellune::local_stack {

// What the local status reports, written as the JSON strings "no_docker", "docker_stopped",
// "running" and "ready".
enum class DockerStatus { kNoDocker, kDockerStopped, kRunning, kReady };

std::string_view docker_status_text(DockerStatus status);

// The folders searched for `docker`, in order: every absolute entry of `path` (split at ":";
// empty and relative entries would name the current folder and are skipped), `{home}/.docker/bin`
// when `home` is absolute, then "/usr/local/bin", "/usr/bin" and "/opt/docker-desktop/bin".
// Duplicates are kept.
std::vector<std::filesystem::path> docker_bin_dirs(std::optional<std::string_view> path,
                                                   std::optional<std::string_view> home);

// The absolute path of the first executable regular file "docker" in the folders of `PATH` and
// `HOME` of this process, or none. The set-up hands that program the owner's password, so a
// folder the process did not choose (the current one) is never searched.
std::optional<std::filesystem::path> find_docker_executable();

// A command for `docker` (no arguments yet) whose PATH is the docker folders followed by the
// tool's own folder. Fails with "Cannot prepare the local runtime PATH: {err}" when a folder
// cannot be written into a path list.
Result<platform::Command> docker_command(const std::filesystem::path& docker);

// `host` itself when it names an engine on this computer (it begins with "unix:///" or
// "npipe:////./pipe/"); else "The container engine points to another computer. Select a local
// runtime for installation, or connect to your company server instead."
Result<std::string> check_local_docker_host(std::string_view host);

// The engine endpoint the tool talks to: `DOCKER_HOST` when no `DOCKER_CONTEXT` is set, else
// what `docker context inspect` says of the selected context (a run of at most 15 seconds with
// the action "check the local runtime connection"); checked with `check_local_docker_host`.
// "The local runtime did not provide its connection settings." when the inspection prints no
// JSON string.
Result<std::string> resolve_docker_host(const framework::App& app,
                                        const std::filesystem::path& docker);

// Whether the engine answers "docker info --format {{.ServerVersion}}" (run against the
// resolved host, without a context) with success within `limit`; a child still running then is
// killed and counts as no. Errors: the host's, or "Cannot check the local runtime: {err}" when
// the tool cannot be started or watched.
Result<bool> probe_docker_engine(const framework::App& app, const std::filesystem::path& docker,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the container desktop is installed: its user service unit is in
// "/usr/lib/systemd/user", "/etc/systemd/user" or the person's own "systemd/user" folder.
bool docker_desktop_installed();

// How long `ensure_docker_running` waits for an engine it started.
struct EngineWait {
  std::chrono::milliseconds limit = std::chrono::minutes(3);
  std::chrono::milliseconds interval = std::chrono::seconds(2);
  // The limit of each engine check.
  std::chrono::milliseconds probe_limit = std::chrono::seconds(10);
};

// Succeeds when the engine answers, starting the container desktop's user service ("systemctl
// --user start docker-desktop", where its unit is installed) when it does not and waiting for
// the engine. Errors: "Prepare this computer before creating a workspace." (no tool), the
// probe's, "Cannot locate the local runtime." (no container desktop), "Cannot start the local
// runtime.", "The local runtime is still starting. Complete any system or Docker Desktop setup
// prompts, then retry." (the wait ran out).
Result<void> ensure_docker_running(const framework::App& app, EngineWait wait = {});

// The local status, given whether the local server answered at "http://localhost:3000/": no
// tool found: kNoDocker, whatever else holds; else the server answered: kRunning (the engine is
// not asked); else the engine answers: kReady; it does not, or the check fails: kDockerStopped.
// Never fails.
DockerStatus docker_presence(const framework::App& app, bool local_server_answered);

// The folders where docker's plug-ins (Compose among them) may be, in order, from the values of
// HOME (or USERPROFILE), ProgramFiles, LOCALAPPDATA and DOCKER_CONFIG where given.
struct PluginEnvironment {
  std::optional<std::string> home{};
  std::optional<std::string> user_profile{};
  std::optional<std::string> program_files{};
  std::optional<std::string> local_app_data{};
  std::optional<std::string> docker_config{};
};
std::vector<std::filesystem::path> docker_plugin_dirs(const PluginEnvironment& env);

// The compact text of docker-public/config.json: "auths" with the images' registry and Docker
// Hub mapped to empty objects (no credentials, and no credential store or helper, so docker
// uses none), and "cliPluginsExtraDirs" listing `plugin_dirs`.
std::string docker_public_config(const std::vector<std::filesystem::path>& plugin_dirs);

// Writes `{stack_dir}/docker-public/config.json` afresh with the plug-in folders that exist now,
// through a uniquely named "config-{uuid}.pending" sibling, and answers the folder. Errors: the
// system's message alone.
Result<std::filesystem::path> prepare_docker_public_config(const std::filesystem::path& stack_dir);

}  // namespace tellune::local_stack
