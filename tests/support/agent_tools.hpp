#pragma once

// What the tests of the coding-agent tools stand on: a headless application with a home of its
// own (HOME and the XDG folders point into it) and short tool limits, a ready private coding
// runtime laid out from scripts, and fake tools that write each run to a journal.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "framework/app.hpp"
#include "src/agents/local_agents.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

class AgentToolsApp {
 public:
  explicit AgentToolsApp(agents::AgentToolLimits limits = {});
  ~AgentToolsApp();
  AgentToolsApp(const AgentToolsApp&) = delete;
  AgentToolsApp& operator=(const AgentToolsApp&) = delete;

  const framework::App& app() const { return *app_; }
  const TempDir& home() const { return home_; }
  EnvOverride& env() { return env_; }
  // The application's data folder.
  std::filesystem::path data_dir() const;
  // Where the ready runtime of this build lives.
  std::filesystem::path runtime_folder() const;

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return async::run(*runtime_, std::move(task));
  }

 private:
  TempDir home_;
  EnvOverride env_;
  std::shared_ptr<async::Runtime> runtime_;
  std::optional<framework::App> app_;
};

// The files of a runtime, each written executable.
struct RuntimeFiles {
  std::string node = "#!/bin/sh\n";
  std::string claude = "#!/bin/sh\n";
  std::string codex_script = "#!/bin/sh\n";
  std::string claude_adapter = "#!/bin/sh\n";
  std::string codex_adapter = "#!/bin/sh\n";
};

// A complete runtime in `root`, as an installation leaves it, with the current marker.
void write_ready_runtime(const std::filesystem::path& root, const RuntimeFiles& files = {});

// A runtime `node` that runs this machine's node.
std::string machine_node();
// A runtime `node` that runs its script with /bin/sh, so that a runtime Codex can be a shell
// script.
std::string shell_node();

// A shell script that appends "{pid}|{working folder}|{arguments}" to `journal`, then runs the
// shell lines paired with its arguments (joined by spaces: "auth status"); other arguments
// end at once with code 0.
std::string fake_tool(const std::filesystem::path& journal,
                      const std::vector<std::pair<std::string, std::string>>& answers);

// A JSON-RPC peer for node that writes {"pid","cwd","argv" (its script first),"env"} (the two agent
// path variables, null when unset, and PATH) to `journal` as it starts, then every line it
// receives. For each request it writes the lines `plan` holds under the request's method: a string
// is one line,
// {"line": s, "times": n} is that line n times, {"line": s, "bytes": n} is s padded with spaces
// to n bytes with its line feed. A method missing from the plan ends the peer; an empty list
// leaves the request unanswered.
std::string settings_peer(const std::filesystem::path& journal, const boost::json::object& plan);

// Writes `content` to `path` as an executable file, creating the folders above it.
void write_executable(const std::filesystem::path& path, const std::string& content);

// The journal's whole lines: a last one still without its line feed is being written and is
// left out.
std::vector<std::string> lines_of(const std::filesystem::path& journal);

}  // namespace tellune::testing
