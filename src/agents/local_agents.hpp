#pragma once

// The coding-agent command-line tools (Claude Code and Codex) on this computer: where they are,
// which version, whether the person is signed in, and the console's commands that prepare them
// and sign them in and out. A status is worked out afresh every time; nothing is kept.
//
// The private coding runtime's tools win over the person's own installation as soon as the
// runtime is ready; signing in only ever uses the runtime's tool.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/agents/coding_runtime.hpp"

namespace tellune::agents {

// The built-in description of one tool.
struct AgentTool {
  AgentId id;
  // "Claude Code", "Codex".
  std::string_view name;
  // The file searched for: "claude", "codex".
  std::string_view command;
  std::vector<std::string_view> status_args;
  std::vector<std::string_view> login_args;
  std::vector<std::string_view> logout_args;
};

const AgentTool& agent_tool(AgentId id);

// The limits of the tool runs, a managed state a test may register with shorter ones before
// the first call; without it the defaults apply.
struct AgentToolLimits {
  // A brief hidden run (version, status, sign-out).
  std::chrono::milliseconds hidden_run = std::chrono::seconds(30);
  // The sign-in, which the tool leads in its own window or browser.
  std::chrono::milliseconds sign_in = kRuntimeStepLimit;
  // The whole settings conversation of `local_agent_options`.
  std::chrono::milliseconds options_conversation = std::chrono::seconds(45);
  // The stopped settings tool's exit.
  std::chrono::milliseconds options_exit = std::chrono::seconds(5);
};

// The app's limits: the registered ones, or the defaults.
AgentToolLimits agent_tool_limits(const framework::App& app);

// What one tool looks like on this computer; written with its members in this order.
struct AgentStatus {
  AgentId id = AgentId::kClaudeCode;
  std::string name;
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<bool> signed_in;

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(AgentStatus, (), (id, name, installed, path, version, signed_in))
TELLUNE_JSON_RECORD(AgentStatus)

// -- Finding a tool -----------------------------------------------------------------------

// Which host's search rules apply.
enum class SearchHost { kPosix, kWindows };
inline constexpr SearchHost kThisHost = SearchHost::kPosix;

// The folders searched for the person's own tools, in order: the `path_entries`, then, when a
// home folder is known, its usual per-user tool folders, and on POSIX hosts "/opt/homebrew/bin"
// and "/usr/local/bin" (on Windows those would be drive-root folders anyone may create).
std::vector<std::filesystem::path> tool_search_folders(const std::vector<std::string>& path_entries,
                                                       const std::optional<std::string>& home,
                                                       SearchHost host);

// The entries of this host's `PATH` value: split at ":", empty and relative entries left out
// (they would name whatever folder the application happens to work in).
std::vector<std::string> this_host_path_entries(std::string_view path);

// The file names tried in each folder: on Windows the command and the command with each
// extension of `pathext` (the default list when it is unset or unreadable); on POSIX the command.
std::vector<std::string> tool_file_names(std::string_view command,
                                         std::optional<std::string_view> pathext, SearchHost host);

// The first candidate, folder by folder, that `usable` accepts.
std::optional<std::filesystem::path> first_tool_candidate(
    const std::vector<std::filesystem::path>& folders, const std::vector<std::string>& names,
    const std::function<bool(const std::filesystem::path&)>& usable);

// The ready runtime's command for the tool; otherwise the person's own installation from
// `PATH`, `HOME` (else `USERPROFILE`) and `PATHEXT`, or none. Errors are the runtime look-up's.
Result<std::optional<AgentCommand>> find_agent_executable(const framework::App& app,
                                                          const AgentTool& tool);

// -- Brief runs and status ----------------------------------------------------------------

// Runs the program with no input and gives its standard output followed by its standard error
// (a stream that is not UTF-8 counts as empty), or none when it could not start, waiting for it
// failed, or it ran past `limit` (then it is killed with every process it started). The exit
// code is not looked at. Each stream keeps its first MiB, which no tool's answer comes near.
boost::asio::awaitable<std::optional<std::string>> run_hidden_command(
    std::filesystem::path program, std::vector<std::string> args, std::chrono::milliseconds limit);

// The first non-empty line of a version run, trimmed, at most 80 characters.
std::optional<std::string> version_line(std::string_view output);

// The sign-in state a status run printed, or none when it cannot be told.
std::optional<bool> parse_sign_in_status(AgentId id, std::string_view output);

// The tool's status from a version run and a status run made at the same time.
boost::asio::awaitable<Result<AgentStatus>> check_agent_status(framework::App app,
                                                               const AgentTool& tool);

// Both tools' statuses, checked at the same time; Claude Code's first.
boost::asio::awaitable<std::vector<Result<AgentStatus>>> collect_agent_statuses(framework::App app);

// The short form the diagnostics export holds: `installed`, `name`, `signed_in`, `version`.
boost::json::object agent_status_summary(const AgentStatus& status);

// -- Console commands ---------------------------------------------------------------------

// Both statuses, or the first failing check's error.
boost::asio::awaitable<Result<std::vector<AgentStatus>>> local_agents(framework::App app);

// Installs the coding runtime when needed, then reports the tool's status.
boost::asio::awaitable<Result<AgentStatus>> local_agent_prepare(framework::App app, AgentId id);

// Runs the runtime's own login of the tool in the runtime folder and waits for it to end.
boost::asio::awaitable<Result<void>> local_agent_sign_in(framework::App app, AgentId id);

// Runs the tool's logout (runtime or the person's own), then reports its status.
boost::asio::awaitable<Result<AgentStatus>> local_agent_sign_out(framework::App app, AgentId id);

}  // namespace tellune::agents
