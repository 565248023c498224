#include "tests/support/dev_tool.hpp"

#include <boost/json/parse.hpp>
#include <future>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "tests/support/build_tree.hpp"

namespace tellune::testing {

std::string dev_tool_program() {
  return built_file("tools/tellune-dev");
}

DevToolRun run_dev_tool(const std::vector<std::string>& args, const std::filesystem::path& home) {
  platform::Command command{
      .program = dev_tool_program(),
      .args = args,
      .env = {{"HOME", home.string()},
              {"XDG_CONFIG_HOME", (home / "config").string()},
              {"XDG_DATA_HOME", (home / "data").string()}},
      .in = platform::Stdio::null(),
      .out = platform::Stdio::pipe(),
      .err = platform::Stdio::pipe(),
  };
  auto child = platform::start_child(std::move(command));
  if (!child)
    throw std::runtime_error(child.error().message);
  constexpr platform::OutputCap kCap{.bytes = 1 << 20, .keep = platform::OutputCap::Keep::kHead};
  auto outcome = child->run_to_end(kCap, kCap, std::chrono::seconds(60));
  if (!outcome)
    throw std::runtime_error(outcome.error().message);
  DevToolRun run;
  if (outcome->status && outcome->status->code)
    run.code = *outcome->status->code;
  std::istringstream out(outcome->out.bytes);
  for (std::string line; std::getline(out, line);)
    run.lines.push_back(line);
  run.err = std::move(outcome->err.bytes);
  return run;
}

std::vector<std::vector<DevToolRun>> run_dev_tools_at_once(int programs, int rounds,
                                                           const RoundArgs& args,
                                                           const std::filesystem::path& home) {
  std::vector<std::future<std::vector<DevToolRun>>> running;
  for (int program = 0; program < programs; ++program) {
    running.push_back(std::async(std::launch::async, [&args, &home, program, rounds] {
      std::vector<DevToolRun> runs;
      for (int round = 0; round < rounds; ++round)
        runs.push_back(run_dev_tool(args(program, round), home));
      return runs;
    }));
  }
  std::vector<std::vector<DevToolRun>> done;
  for (auto& program : running)
    done.push_back(program.get());
  return done;
}

IpcOutput read_ipc_output(const DevToolRun& run) {
  IpcOutput out;
  if (run.lines.empty())
    return out;
  for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
    const std::string& line = run.lines[i];
    if (line.starts_with("EVENT "))
      out.events.push_back(line.substr(6));
    else if (line.starts_with("DIALOG "))
      out.dialogs.push_back(line.substr(7));
    else
      out.other.push_back(line);
  }
  out.reply = boost::json::parse(run.lines.back());
  return out;
}

}  // namespace tellune::testing
