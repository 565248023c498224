#pragma once

// The commands of the local server stack and the one way they run.
//
// `build_compose_command` makes every Compose command line of an instance: the docker tool with
// the stack folder's private configuration (so that neither the person's credential helpers
// nor their stored sign-ins are used), the instance's project name, the template and the
// desktop override, the resolved local engine and an environment cleaned of docker's own
// selectors.
//
// `capture_stack_output` runs such a child (or any other prepared command) with no input, both
// output streams read to their end of which the last 32 KiB each are kept, the download
// progress docker writes on its error stream turned into "local:progress" texts (at most one
// every 250 ms), a deadline after which the child and everything it started are ended, and a
// failed exit turned into a sentence by the failure classes. The child's process group is
// ended when the run is over in every case, so nothing a command started outlives its run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/process.hpp"
#include "src/local_stack/progress.hpp"

namespace tellune::local_stack {

// What is kept of each output stream of a run.
inline constexpr std::size_t kKeptOutputBytes = 32 * 1024;
// The least time between two progress events of one run.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// The Compose project of an instance: "morvik-local" for exactly "legacy", otherwise
// "morvik-{id}".
std::string compose_project_name(std::string_view instance_id);

// `docker --config {stack_dir}/docker-public compose --project-name {project} --file
// {compose_file} --file docker-compose.desktop.yml`, run in the stack folder with DOCKER_HOST set
// to the resolved local engine and DOCKER_CONTEXT and DOCKER_AUTH_CONFIG removed; the caller
// adds the subcommand. Errors: those of `docker_command`, `prepare_docker_public_config` and
// `resolve_docker_host`.
Result<platform::Command> build_compose_command(const framework::App& app,
                                                const std::filesystem::path& docker,
                                                const std::filesystem::path& stack_dir,
                                                std::string_view instance_id,
                                                std::string_view compose_file);

// The progress of a run: its step, and where the events go.
struct RunProgress {
  ProgressStep step;
  ProgressSink sink;
};

struct StackRun {
  platform::Command command;
  std::chrono::steady_clock::duration timeout;
  // Completes "Cannot …", "Could not …" and "It took too long to …": "start Tellune".
  std::string action;
  std::optional<RunProgress> progress{};
};

// The kept output of a run that exited with 0.
struct StackOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs `run` as described above. Errors: "Cannot {action}: The command could not start: {err}";
// "It took too long to {action}. Check your connection and choose Retry. Your workspace data is
// kept." at the deadline; the system's message when waiting or reading fails; and for an exit
// other than 0 the sentence of `classify_docker_failure` (which records the failure in `app`).
boost::asio::awaitable<Result<StackOutput>> capture_stack_output(framework::App app, StackRun run);

// The same, run to its end on the application's runtime while the calling thread waits; for the
// blocking jobs of the stack, never for a task of that runtime.
Result<StackOutput> run_stack_command(const framework::App& app, StackRun run);

// The progress text of docker's error output: decided by its last non-empty line alone
// ("Pull complete" and the like: "A component has finished downloading.", "Downloading",
// "Extracting", "Pulling"/"Waiting"), none when that line holds none of the words.
std::optional<std::string> pull_progress_text(std::string_view output);

// Lets through one event per interval: the first at once, later ones only when the interval
// has passed since the last one let through.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(std::chrono::steady_clock::time_point start,
                            std::chrono::milliseconds interval = kProgressInterval);
  bool due(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace tellune::local_stack
