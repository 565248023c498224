#pragma once

// Runs the built tellune-dev as a child process, the way a person or a script would, with the
// folders of a test's own home.

#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tellune::testing {

struct DevToolRun {
  // The exit code; -1 when the tool was ended by a signal or did not finish in time.
  int code = -1;
  // Standard output, one entry a line, without line feeds.
  std::vector<std::string> lines;
  std::string err;
};

// The built tellune-dev.
std::string dev_tool_program();

// Runs `tellune-dev ARGS...` with HOME at `home` and XDG_CONFIG_HOME and XDG_DATA_HOME at
// `home`/config and `home`/data. Throws std::runtime_error when the tool cannot be started.
DevToolRun run_dev_tool(const std::vector<std::string>& args, const std::filesystem::path& home);

// Copies of `tellune-dev` writing one store at the same moment, as the tool does beside the
// application: `programs` at once, each running the tool `rounds` times in a row with the
// arguments that `args(program, round)` gives. The runs of each program, in order.
using RoundArgs = std::function<std::vector<std::string>(int program, int round)>;
std::vector<std::vector<DevToolRun>> run_dev_tools_at_once(int programs, int rounds,
                                                           const RoundArgs& args,
                                                           const std::filesystem::path& home);

// What `tellune-dev ipc` printed: the "EVENT <label> <name> <json>" and "DIALOG <json>" lines
// before the reply, each without its first word, any other line as it came, and the reply.
struct IpcOutput {
  std::vector<std::string> events;
  std::vector<std::string> dialogs;
  std::vector<std::string> other;
  // The last line as JSON; none when the tool printed nothing.
  std::optional<boost::json::value> reply;
};
IpcOutput read_ipc_output(const DevToolRun& run);

}  // namespace tellune::testing
