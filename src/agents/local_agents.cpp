#include "src/agents/local_agents.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <system_error>

#include "base/json/outside_value.hpp"
#include "base/text.hpp"
#include "platform/async_process.hpp"
#include "platform/process.hpp"
#include "src/local_work/local_skills.hpp"

namespace tellune::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

const std::array<AgentTool, 2> kTools = {{
    {.id = AgentId::kClaudeCode,
     .name = "Claude Code",
     .command = "claude",
     .status_args = {"auth", "status"},
     .login_args = {"auth", "login"},
     .logout_args = {"auth", "logout"}},
    {.id = AgentId::kCodex,
     .name = "Codex",
     .command = "codex",
     .status_args = {"login", "status"},
     .login_args = {"login"},
     .logout_args = {"logout"}},
}};

// The folders under the home folder where per-user installers put their programs.
constexpr std::array<std::string_view, 6> kHomeToolFolders = {
    ".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin"};

constexpr std::array<std::string_view, 2> kPosixToolFolders = {"/opt/homebrew/bin",
                                                               "/usr/local/bin"};

// Far beyond any version or status text; keeps a runaway tool from filling memory.
constexpr std::size_t kHiddenOutputCap = 1 << 20;

constexpr std::size_t kVersionCharacters = 80;

const std::vector<std::string_view> kVersionArgs = {"--version"};

constexpr std::string_view kSignInStep = "sign in to the coding agent";

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// A regular file after links are followed, and one this process may run.
bool runnable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<AgentCommand> find_system_tool(const AgentTool& tool) {
  const std::optional<std::string> home = local_work::home_folder();
  const std::optional<std::string> path = environment("PATH");
  const std::vector<fs::path> folders =
      tool_search_folders(this_host_path_entries(path.value_or("")), home, kThisHost);
  std::optional<std::string> pathext = environment("PATHEXT");
  if (pathext && !is_valid_utf8(*pathext))
    pathext.reset();
  std::optional<fs::path> found = first_tool_candidate(
      folders, tool_file_names(tool.command, pathext, kThisHost), runnable_file);
  if (!found)
    return std::nullopt;
  return AgentCommand{.program = std::move(*found), .args = {}};
}

// What is kept of one stream: its text when it is UTF-8, else nothing. A stream cut at the cap
// loses the partial character at its end rather than all of its text.
std::string stream_text(const platform::StreamOutput& stream) {
  std::string_view bytes = stream.bytes;
  if (stream.total > bytes.size()) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if ((byte & 0xC0) != 0x80) {
        if (byte >= 0xC0)
          bytes.remove_suffix(back);
        break;
      }
    }
  }
  return is_valid_utf8(bytes) ? std::string(bytes) : std::string();
}

std::vector<std::string> arguments(const AgentCommand& command,
                                   const std::vector<std::string_view>& tail) {
  std::vector<std::string> args = command.args;
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

}  // namespace

const AgentTool& agent_tool(AgentId id) {
  return kTools[id == AgentId::kClaudeCode ? 0 : 1];
}

AgentToolLimits agent_tool_limits(const framework::App& app) {
  if (auto* limits = app.try_state<AgentToolLimits>())
    return *limits->lock_ignoring_poison();
  return {};
}

std::vector<fs::path> tool_search_folders(const std::vector<std::string>& path_entries,
                                          const std::optional<std::string>& home, SearchHost host) {
  std::vector<fs::path> folders(path_entries.begin(), path_entries.end());
  if (!home)
    return folders;
  for (std::string_view folder : kHomeToolFolders)
    folders.push_back(fs::path(*home) / folder);
  if (host == SearchHost::kPosix)
    folders.insert(folders.end(), kPosixToolFolders.begin(), kPosixToolFolders.end());
  return folders;
}

std::vector<std::string> this_host_path_entries(std::string_view path) {
  std::vector<std::string> entries;
  while (true) {
    const std::size_t colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    if (entry.starts_with('/'))
      entries.emplace_back(entry);
    if (colon == std::string_view::npos)
      return entries;
    path.remove_prefix(colon + 1);
  }
}

std::vector<std::string> tool_file_names(std::string_view command,
                                         std::optional<std::string_view> pathext, SearchHost host) {
  if (host == SearchHost::kPosix)
    return {std::string(command)};
  return platform::pathext_candidates(command, pathext);
}

std::optional<fs::path> first_tool_candidate(const std::vector<fs::path>& folders,
                                             const std::vector<std::string>& names,
                                             const std::function<bool(const fs::path&)>& usable) {
  for (const fs::path& folder : folders) {
    for (const std::string& name : names) {
      fs::path candidate = folder / name;
      if (usable(candidate))
        return candidate;
    }
  }
  return std::nullopt;
}

Result<std::optional<AgentCommand>> find_agent_executable(const framework::App& app,
                                                          const AgentTool& tool) {
  Result<std::optional<CodingRuntime>> runtime = find_coding_runtime(app);
  if (!runtime)
    return fail(runtime.error());
  if (*runtime) {
    Result<AgentCommand> command = runtime_agent_command(**runtime, tool.id);
    if (!command)
      return fail(command.error());
    return std::optional<AgentCommand>(std::move(*command));
  }
  return find_system_tool(tool);
}

asio::awaitable<std::optional<std::string>> run_hidden_command(fs::path program,
                                                               std::vector<std::string> args,
                                                               std::chrono::milliseconds limit) {
  Result<platform::Child> started = platform::start_child(platform::Command{
      .program = program.native(),
      .args = std::move(args),
      .in = platform::Stdio::null(),
      .out = platform::Stdio::pipe(),
      .err = platform::Stdio::pipe(),
  });
  if (!started)
    co_return std::nullopt;
  platform::AsyncChild child(co_await asio::this_coro::executor, std::move(*started));
  const platform::OutputCap cap{.bytes = kHiddenOutputCap};
  Result<platform::RunOutcome> outcome = co_await child.run_to_end(cap, cap, limit);
  if (!outcome || !outcome->status)
    co_return std::nullopt;
  co_return stream_text(outcome->out) + stream_text(outcome->err);
}

std::optional<std::string> version_line(std::string_view output) {
  while (!output.empty()) {
    const std::size_t feed = output.find('\n');
    std::string_view line = output.substr(0, feed);
    output = feed == std::string_view::npos ? std::string_view() : output.substr(feed + 1);
    line = trim_white_space(line);
    if (line.empty())
      continue;
    const std::u32string characters = code_points(line);
    if (characters.size() <= kVersionCharacters)
      return std::string(line);
    return to_utf8(std::u32string_view(characters).substr(0, kVersionCharacters));
  }
  return std::nullopt;
}

std::optional<bool> parse_sign_in_status(AgentId id, std::string_view output) {
  if (id == AgentId::kCodex) {
    const std::string lower = ascii_lower(output);
    if (lower.find("not logged in") != std::string::npos)
      return false;
    if (lower.find("logged in") != std::string::npos)
      return true;
    return std::nullopt;
  }
  const Result<boost::json::value> document = json::read_outside_value(output);
  if (!document || !document->is_object())
    return std::nullopt;
  const boost::json::value* logged_in = document->as_object().if_contains("loggedIn");
  if (logged_in == nullptr || !logged_in->is_bool())
    return std::nullopt;
  return logged_in->as_bool();
}

asio::awaitable<Result<AgentStatus>> check_agent_status(framework::App app, const AgentTool& tool) {
  Result<std::optional<AgentCommand>> found = find_agent_executable(app, tool);
  if (!found)
    co_return fail(found.error());
  AgentStatus status;
  status.id = tool.id;
  status.name = tool.name;
  if (!*found)
    co_return status;
  const AgentCommand& command = **found;
  const std::chrono::milliseconds limit = agent_tool_limits(app).hidden_run;
  // Kept out of the co_await expression, where g++ 12 mishandles temporaries.
  std::vector<std::string> version_args = arguments(command, kVersionArgs);
  std::vector<std::string> status_args = arguments(command, tool.status_args);
  auto version_run = run_hidden_command(command.program, std::move(version_args), limit);
  auto status_run = run_hidden_command(command.program, std::move(status_args), limit);
  auto runs = co_await (std::move(version_run) && std::move(status_run));
  const std::optional<std::string>& version = std::get<0>(runs);
  const std::optional<std::string>& sign_in = std::get<1>(runs);
  status.installed = true;
  status.path = decode_utf8_lossy(command.program.native());
  if (version)
    status.version = version_line(*version);
  if (sign_in)
    status.signed_in = parse_sign_in_status(tool.id, *sign_in);
  co_return status;
}

asio::awaitable<std::vector<Result<AgentStatus>>> collect_agent_statuses(framework::App app) {
  auto checks = co_await (check_agent_status(app, agent_tool(AgentId::kClaudeCode)) &&
                          check_agent_status(app, agent_tool(AgentId::kCodex)));
  std::vector<Result<AgentStatus>> statuses;
  statuses.push_back(std::move(std::get<0>(checks)));
  statuses.push_back(std::move(std::get<1>(checks)));
  co_return statuses;
}

boost::json::object agent_status_summary(const AgentStatus& status) {
  boost::json::object summary;
  summary["installed"] = status.installed;
  summary["name"] = status.name;
  summary["signed_in"] =
      status.signed_in ? boost::json::value(*status.signed_in) : boost::json::value(nullptr);
  summary["version"] =
      status.version ? boost::json::value(*status.version) : boost::json::value(nullptr);
  return summary;
}

asio::awaitable<Result<std::vector<AgentStatus>>> local_agents(framework::App app) {
  std::vector<Result<AgentStatus>> checked = co_await collect_agent_statuses(app);
  std::vector<AgentStatus> statuses;
  for (Result<AgentStatus>& status : checked) {
    if (!status)
      co_return fail(status.error());
    statuses.push_back(std::move(*status));
  }
  co_return statuses;
}

asio::awaitable<Result<AgentStatus>> local_agent_prepare(framework::App app, AgentId id) {
  if (Result<CodingRuntime> runtime = co_await ensure_coding_runtime(app); !runtime)
    co_return fail(runtime.error());
  co_return co_await check_agent_status(app, agent_tool(id));
}

asio::awaitable<Result<void>> local_agent_sign_in(framework::App app, AgentId id) {
  Result<CodingRuntime> runtime = co_await ensure_coding_runtime(app);
  if (!runtime)
    co_return fail(runtime.error());
  Result<AgentCommand> command = runtime_agent_command(*runtime, id);
  if (!command)
    co_return fail(command.error());
  platform::Command login{
      .program = command->program.native(),
      .args = arguments(*command, agent_tool(id).login_args),
      .working_dir = runtime->root,
  };
  co_return co_await run_runtime_step(std::move(login), std::string(kSignInStep),
                                      agent_tool_limits(app).sign_in);
}

asio::awaitable<Result<AgentStatus>> local_agent_sign_out(framework::App app, AgentId id) {
  const AgentTool& tool = agent_tool(id);
  Result<std::optional<AgentCommand>> found = find_agent_executable(app, tool);
  if (!found)
    co_return fail(found.error());
  if (!*found)
    co_return fail(std::string(tool.name) + " is not installed.");
  const AgentCommand& command = **found;
  std::optional<std::string> answered = co_await run_hidden_command(
      command.program, arguments(command, tool.logout_args), agent_tool_limits(app).hidden_run);
  if (!answered)
    co_return fail(std::string(tool.name) + " did not answer the sign-out.");
  co_return co_await check_agent_status(app, tool);
}

}  // namespace tellune::agents
