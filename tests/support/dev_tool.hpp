#pragma once

// Runs the built tellune-dev as a child process, the way a person or a script would, with the
// folders of a test's own home.

#include <filesystem>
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

// Runs `tellune-dev ARGS...` with HOME at `home` and XDG_CONFIG_HOME and XDG_DATA_HOME at
// `home`/config and `home`/data. Throws std::runtime_error when the tool cannot be started.
DevToolRun run_dev_tool(const std::vector<std::string>& args, const std::filesystem::path& home);

}  // namespace tellune::testing
