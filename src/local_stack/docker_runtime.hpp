#pragma once

// Finding the container command-line tool (`docker`) and asking whether its engine answers,
// for the local status the console pages show. Everything here blocks (a child process, up to
// seconds), so callers run it on the blocking pool, never on the event loop.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tellune::local_stack {

// What the local status reports, written as the JSON strings "no_docker", "docker_stopped",
// "running" and "ready".
enum class DockerStatus { kNoDocker, kDockerStopped, kRunning, kReady };

std::string_view docker_status_text(DockerStatus status);

// The folders searched for `docker`, in order: every absolute entry of `path` (split at ":";
// empty and relative entries would name the current folder and are skipped), then the
// container desktop's own folders: `{home}/.docker/bin` (when `home` is given) and
// "/opt/docker-desktop/bin". Duplicates are kept.
std::vector<std::filesystem::path> docker_bin_dirs(std::optional<std::string_view> path,
                                                   std::optional<std::string_view> home);

// The first executable regular file "docker" in the folders of `PATH` and `HOME` of this
// process, or none.
std::optional<std::filesystem::path> find_docker_executable();

// `host` itself when it names an engine on this computer (it begins with "unix:///" or
// "npipe:////./pipe/"); else "The container engine points to another computer. Select a local
// runtime for installation, or connect to your company server instead."
Result<std::string> check_local_docker_host(std::string_view host);

// The engine endpoint the tool talks to: `DOCKER_HOST` when no `DOCKER_CONTEXT` is set, else
// what `docker context inspect` says of the selected context (15 seconds at most); checked
// with `check_local_docker_host`.
Result<std::string> resolve_docker_host(const std::filesystem::path& docker);

// Whether the engine answers "docker info --format {{.ServerVersion}}" (run against the
// resolved host, without a context, with the docker folders on its PATH) with success within
// `limit`; a child still running then is killed and counts as no. Errors: the host's, or
// "Cannot check the local runtime: {err}" when the tool cannot be started or watched.
Result<bool> probe_docker_engine(const std::filesystem::path& docker,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// The local status, given whether the local server answered at "http://localhost:3000/": no
// tool found: kNoDocker, whatever else holds; else the server answered: kRunning (the engine is
// not asked); else the engine answers: kReady; it does not, or the check fails: kDockerStopped.
// Never fails.
DockerStatus local_runtime_status(bool local_server_answered);

}  // namespace tellune::local_stack
