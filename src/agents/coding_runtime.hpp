#pragma once

// The private coding runtime: a Node.js distribution with the coding agents' adapters and
// tools installed beside it, under `coding-runtime/<fingerprint>` in the application's data
// folder. The person's own Node.js or agent installations are never used for it.
//
// The fingerprint is the SHA-256 of the Node.js version and the embedded package files, so a
// build with other versions looks in another folder. A runtime folder comes into being only by
// the final rename of an installation, after its `ready` marker is written, so a look-up never
// sees a half-built runtime under the fingerprint's name.
//
// What the rest of the application uses:
// - `find_coding_runtime`: the ready runtime, or none, without installing, locking or waiting
//   (agent tool discovery);
// - `ensure_coding_runtime`: the ready runtime, installed first when needed, one installation
//   at a time in the process (agent sessions, preparation, sign-in, options);
// - `runtime_node_command`, `adapter_entry_script` and `runtime_agent_command`: how to start
//   Node.js, an adapter and an agent tool of a runtime;
// - `run_runtime_step`: one child run as a named step with a time limit and fixed messages.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/async_mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/process.hpp"
#include "src/settings/list_records.hpp"

namespace tellune::agents {

using settings::AgentId;

inline constexpr std::string_view kNodeVersion = "24.19.0";
// Inside the application data folder.
inline constexpr std::string_view kCodingRuntimeFolder = "coding-runtime";

// How to start an agent tool: `program`, then `args`, then the tool's own arguments.
struct AgentCommand {
  std::filesystem::path program;
  std::vector<std::string> args;

  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};

// One runtime folder; a plain value, freely copied.
struct CodingRuntime {
  // The runtime's Node.js executable.
  std::filesystem::path node;
  // The runtime folder.
  std::filesystem::path root;

  friend bool operator==(const CodingRuntime&, const CodingRuntime&) = default;
};

// "node-v24.19.0-" followed by this build's archive suffix ("linux-x64.tar.xz").
std::string node_archive_name();
// The folder the archive unpacks to: the archive name less its ".tar.xz", ".tar.gz" or ".zip".
std::string node_folder_name();
// The SHA-256 digest that the Node.js distribution publishes for `archive_name` of the pinned
// release (its SHASUMS256.txt), 64 lower-case hexadecimal characters; nothing for an archive
// whose digest is not known here.
std::optional<std::string_view> published_node_archive_sha256(std::string_view archive_name);

// The embedded package files the runtime is installed from, byte for byte.
std::string_view embedded_package_json();
std::string_view embedded_package_lock();
// The `npmrc` of a runtime: "registry=" and `registry`, with a line feed.
std::string npmrc_text(std::string_view registry);

// The SHA-256, as 64 lower-case hexadecimal characters, of the Node.js version, a line feed,
// the embedded package.json, a line feed and the embedded package-lock.json. Computed afresh.
std::string coding_runtime_fingerprint();

// The runtime in `folder`, whatever is on disk there.
CodingRuntime coding_runtime_at(const std::filesystem::path& folder);

// Whether the runtime is complete: Node.js, both adapters and both tools are non-empty regular
// files, and `ready` holds exactly the current fingerprint. Every error means no.
bool coding_runtime_ready(const CodingRuntime& runtime);

// The ready runtime of the current fingerprint under the application data folder, or none.
// Fails only when the data folder cannot be determined (the folder facility's text). Never
// installs, never locks, never waits; it blocks on the file system.
Result<std::optional<CodingRuntime>> find_coding_runtime(const framework::App& app);

// Codex: the runtime's Node.js running the Codex entry script. Claude Code: its executable in
// the runtime, or "Claude Code was not installed completely. Retry preparing coding tools." when
// that is not a regular file.
Result<AgentCommand> runtime_agent_command(const CodingRuntime& runtime, AgentId agent);

// The agent's adapter entry script, run under the runtime's Node.js. Looks at nothing on disk.
std::filesystem::path adapter_entry_script(const CodingRuntime& runtime, AgentId agent);

// npm's program inside the runtime's Node.js folder.
std::filesystem::path runtime_npm_script(const CodingRuntime& runtime);

// A child command for the runtime's Node.js, working in the runtime folder, with the Node.js
// folder first on `PATH` (before this process's own `PATH`). The caller adds the arguments.
// Fails with "The private runtime has no executable directory." or "Cannot prepare the coding
// runtime: {error}" when the folder cannot stand in a path list.
Result<platform::Command> runtime_node_command(const CodingRuntime& runtime);

// The limit of one step's child.
inline constexpr std::chrono::seconds kRuntimeStepLimit{900};

// Runs `command` as the step `step` ("unpack coding tools"): standard input and output on the
// null device, standard error drained (its last lines go to this process's standard error when
// the step fails, so that a reader of the log can tell a network failure from an archive or npm
// one; the person's message stays the step's), the whole process group ended when the
// limit passes or the awaiting task is dropped. Errors: "Cannot {step}: {error}" (it could not
// start, or waiting failed), "Timed out while trying to {step}. Try again.", "Cannot read
// {step} diagnostics: {error}", "Could not {step}. Check your connection and try again." (any
// exit but 0).
boost::asio::awaitable<Result<void>> run_runtime_step(
    platform::Command command, std::string step,
    std::chrono::steady_clock::duration limit = kRuntimeStepLimit);

// Where an installation takes its Node.js archive from and what it demands of the computer.
struct RuntimeSource {
  // The archive's full address.
  std::string archive_url;
  // Its pinned SHA-256 digest, 64 lower-case hexadecimal characters.
  std::string archive_sha256;
  // The npm registry written to `npmrc` and given to npm.
  std::string registry;
  // The free storage the base folder's file system must have before anything is downloaded.
  std::uint64_t required_free_storage = 0;
};

// This build's source: "{site}/dist/v24.19.0/{archive}", the pinned digest (the build's
// `TELLUNE_NODE_ARCHIVE_SHA256` where it is given, otherwise the published one), the registry and
// 4 GiB. Test builds take `TELLUNE_TEST_NODE_DIST_URL` (the site) and
// `TELLUNE_TEST_NODE_ARCHIVE_SHA256` instead when they are set.
RuntimeSource build_runtime_source();

// Installs runtimes under one base folder, one at a time: callers in the process queue in the
// order they asked, installations of other processes are waited for through a lock on the base
// folder, and a caller that waited for an installation that succeeded gets its runtime without
// installing again.
class CodingRuntimeInstaller {
 public:
  explicit CodingRuntimeInstaller(RuntimeSource source);

  // The ready runtime of the current fingerprint in `base`, built first when needed: the work
  // folders that earlier installations left are removed, the archive downloaded (no proxy, no
  // redirect, 256 MiB at most) with a running digest, compared with the pinned one, unpacked
  // with the host's `tar` into a folder of its own (without the archive's owners and modes;
  // anything but folders, regular files and links that stay inside refuses it), its Node.js
  // folder moved into the work folder beside the package files (created new, never through a
  // link), the packages installed with `npm ci --ignore-scripts`, each tool run once with
  // "--version", `ready` written and the work folder renamed into place, or dropped when the
  // same ready runtime is found there. A failed build removes its work folder; an abandoned one
  // leaves it to the next installation. Errors are the texts meant for the person.
  boost::asio::awaitable<Result<CodingRuntime>> install(async::Runtime& runtime,
                                                        std::filesystem::path base);

 private:
  RuntimeSource source_;
  async::AsyncMutex lock_;
};

// The application's installer, a managed state the assembly registers. The installer is made
// by the first `ensure_coding_runtime`, from the runtime source as it stands then.
struct CodingRuntimeInstall {
  std::shared_ptr<CodingRuntimeInstaller> installer;
};

// The ready runtime under the application data folder, installed first when needed; may take
// minutes and may wait for another caller's installation. Errors are shown to the person
// unchanged.
boost::asio::awaitable<Result<CodingRuntime>> ensure_coding_runtime(framework::App app);

}  // namespace tellune::agents
