#include "tests/support/agent_tools.hpp"

#include <signal.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "framework/headless/headless_backend.hpp"
#include "platform/process.hpp"
#include "src/agents/coding_runtime.hpp"
#include "src/app/app_services.hpp"
#include "src/shell/app_assembly.hpp"

namespace tellune::testing {

namespace fs = std::filesystem;

AgentToolsApp::AgentToolsApp(agents::AgentToolLimits limits)
    : runtime_(std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2})) {
  env_.set("HOME", home_.path().string());
  env_.set("XDG_DATA_HOME", (home_ / "data").string());
  env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
  auto created = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(),
                                        framework::AppConfig{});
  if (!created)
    throw std::runtime_error(created.error().message);
  app_.emplace(*created);
  app_->manage(app::AsyncRuntime{runtime_});
  app_->manage(limits);
  shell::manage_subsystem_states(*app_);
}

AgentToolsApp::~AgentToolsApp() {
  app::release_application(app_, runtime_);
}

fs::path AgentToolsApp::data_dir() const {
  return *app_->data_dir();
}

fs::path AgentToolsApp::runtime_folder() const {
  return data_dir() / agents::kCodingRuntimeFolder / agents::coding_runtime_fingerprint();
}

void write_executable(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void write_ready_runtime(const fs::path& root, const RuntimeFiles& files) {
  const agents::CodingRuntime runtime = agents::coding_runtime_at(root);
  write_executable(runtime.node, files.node);
  write_executable(root / "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude",
                   files.claude);
  write_executable(root / "node_modules/@openai/codex/bin/codex.js", files.codex_script);
  write_executable(agents::adapter_entry_script(runtime, agents::AgentId::kClaudeCode),
                   files.claude_adapter);
  write_executable(agents::adapter_entry_script(runtime, agents::AgentId::kCodex),
                   files.codex_adapter);
  std::ofstream(root / "ready", std::ios::binary | std::ios::trunc)
      << agents::coding_runtime_fingerprint();
}

std::string machine_node() {
  const std::optional<fs::path> node = platform::find_on_path("node", std::getenv("PATH"));
  if (!node)
    throw std::runtime_error("this machine has no node");
  return "#!/bin/sh\nexec '" + node->string() + "' \"$@\"\n";
}

std::string shell_node() {
  return "#!/bin/sh\nexec /bin/sh \"$@\"\n";
}

std::string fake_tool(const fs::path& journal,
                      const std::vector<std::pair<std::string, std::string>>& answers) {
  std::string script = "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$$\" \"$PWD\" \"$*\" >> '" +
                       journal.string() + "'\ncase \"$*\" in\n";
  for (const auto& [arguments, lines] : answers)
    script += "  '" + arguments + "') " + lines + " ;;\n";
  return script + "esac\nexit 0\n";
}

std::string settings_peer(const fs::path& journal, const boost::json::object& plan) {
  return "const fs = require('fs');\n"
         "const journal = " +
         boost::json::serialize(boost::json::value(journal.string())) +
         ";\n"
         "const plan = " +
         boost::json::serialize(plan) + R"js(;
const env = (name) => process.env[name] === undefined ? null : process.env[name];
fs.appendFileSync(journal, JSON.stringify({pid: process.pid, cwd: process.cwd(),
    argv: process.argv.slice(1), env: {CLAUDE_CODE_EXECUTABLE: env('CLAUDE_CODE_EXECUTABLE'),
    CODEX_PATH: env('CODEX_PATH'), PATH: env('PATH')}}) + '\n');
const answer = (method) => {
  const steps = plan[method];
  if (steps === undefined)
    process.exit(0);
  for (const step of steps) {
    if (typeof step === 'string')
      process.stdout.write(step + '\n');
    else if (step.times !== undefined)
      process.stdout.write((step.line + '\n').repeat(step.times));
    else
      process.stdout.write(step.line + ' '.repeat(step.bytes - step.line.length - 1) + '\n');
  }
};
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  for (let at = pending.indexOf('\n'); at >= 0; at = pending.indexOf('\n')) {
    const line = pending.slice(0, at);
    pending = pending.slice(at + 1);
    fs.appendFileSync(journal, line + '\n');
    answer(JSON.parse(line).method);
  }
});
process.stdin.on('end', () => process.exit(0));
)js";
}

std::vector<std::string> lines_of(const fs::path& journal) {
  std::vector<std::string> lines;
  std::ifstream in(journal);
  // getline meets the end of the file only on a line without its line feed.
  for (std::string line; std::getline(in, line) && !in.eof();)
    lines.push_back(line);
  return lines;
}

}  // namespace tellune::testing
