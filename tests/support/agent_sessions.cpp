#include "tests/support/agent_sessions.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "src/agents/coding_runtime.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/settings/settings_store.hpp"
#include "tests/support/agent_tools.hpp"
#include "tests/support/async_test.hpp"

namespace tellune::testing {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string fake_adapter(const fs::path& journal) {
  return "const fs = require('fs');\n"
         "const { spawn } = require('child_process');\n"
         "const journal = " +
         json::serialize(json::value(journal.string())) + R"js(;
const note = (record) => fs.appendFileSync(journal, JSON.stringify(record) + '\n');
const env = (name) => process.env[name] === undefined ? null : process.env[name];
note({event: 'start', pid: process.pid, cwd: process.cwd(), argv: process.argv.slice(1),
      env: {PATH: env('PATH'), CLAUDE_CODE_EXECUTABLE: env('CLAUDE_CODE_EXECUTABLE'),
            CODEX_PATH: env('CODEX_PATH')}});
// Written through whole, before a later exit can cut it short.
function write(fd, data) {
  const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data);
  for (let at = 0; at < bytes.length;) {
    try {
      at += fs.writeSync(fd, bytes, at);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}
function act(message) {
  note({event: 'message', message});
  if (message.lines) {
    const prefix = message.prefix ?? 'line';
    let text = '';
    for (let i = 0; i < message.lines; ++i) text += prefix + ' ' + i + '\n';
    write(1, text);
  }
  if (message.fill) write(1, 'x'.repeat(message.fill) + (message.end ?? '\n'));
  if (message.raw) write(1, Buffer.from(message.raw, 'base64'));
  if (message.stderr) {
    let text = '';
    for (let i = 0; i < message.stderr; ++i) text += String(i % 10);
    write(2, text);
  }
  if (message.child) {
    // In a session of its own, as a tool started with `detached: true` runs.
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'],
                        {stdio: 'ignore', detached: true});
    child.unref();
    note({event: 'child', pid: child.pid});
  }
  if (message.holder) {
    // Holds the adapter's output open, in a session of its own, as a background helper does.
    const holder = spawn('sleep', ['300'], {stdio: ['ignore', 'inherit', 'inherit'],
                                           detached: true});
    holder.unref();
    note({event: 'holder', pid: holder.pid});
  }
  if (message.hold) holding = true;
  if (message.crash) process.kill(process.pid, 'SIGKILL');
  if (message.exit !== undefined) process.exit(message.exit);
}
let pending = '';
let holding = false;
// A paused input does not keep node running; this does, while it holds.
let awake = null;
function take() {
  let feed;
  while (!holding && (feed = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, feed);
    pending = pending.slice(feed + 1);
    act(JSON.parse(line));
  }
}
process.on('SIGUSR2', () => {
  holding = false;
  clearInterval(awake);
  process.stdin.resume();
  take();
});
process.stdin.on('data', (chunk) => {
  pending += chunk;
  if (!holding) return take();
  note({event: 'held', bytes: pending.length});
  awake = setInterval(() => {}, 60000);
  process.stdin.pause();
});
)js";
}

DeviceApp::Options AgentSessionApp::in_home(EnvOverride& env, const TempDir& home,
                                            Options& options) {
  env.set("HOME", home.path().string());
  env.set("XDG_DATA_HOME", (home / "data").string());
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  return DeviceApp::Options{.credentials = std::make_shared<platform::MemoryCredentialStore>(),
                            .hooks = std::move(options.hooks),
                            .own_states = [limits = options.limits](const framework::App& app) {
                              app.manage(agents::Sessions(limits));
                            }};
}

AgentSessionApp::AgentSessionApp(Options options)
    : dialogs_(std::make_shared<framework::HeadlessDialogs>(held_.post())),
      app_(in_home(env_, home_, options)) {
  app().manage(app::AppDialogs{options.dialogs ? options.dialogs : dialogs_});
  app_.set_server("http://127.0.0.1:9/");
  const std::string adapter = fake_adapter(home_ / "journal");
  write_ready_runtime(
      *app().data_dir() / agents::kCodingRuntimeFolder / agents::coding_runtime_fingerprint(),
      RuntimeFiles{.node = machine_node(), .claude_adapter = adapter, .codex_adapter = adapter});
}

AgentSessionApp::~AgentSessionApp() {
  async::run(app_.runtime(), agents::stop_all_agent_sessions(app()));
}

std::string AgentSessionApp::granted_folder(const std::string& name, settings::Grant::Mode mode) {
  const fs::path folder = home_ / "work" / name;
  fs::create_directories(folder);
  if (auto added = app::settings_of(app()).add_local_grant(folder.string(), mode); !added)
    throw std::runtime_error(added.error().message);
  return folder.string();
}

Result<json::value> AgentSessionApp::call(const std::string& op, json::object args) {
  return async::run(app_.runtime(), agents::handle_agent_action(app(), op, std::move(args)));
}

std::string AgentSessionApp::open(const std::string& root, json::object extra) {
  extra["agent"] = "claude_code";
  extra["root"] = root;
  Result<json::value> opened = call("agent.open", std::move(extra));
  if (!opened)
    throw std::runtime_error("agent.open failed: " + opened.error().message);
  return std::string(opened->at("id").as_string());
}

std::vector<json::object> AgentSessionApp::journal() const {
  std::vector<json::object> records;
  for (const std::string& line : lines_of(home_ / "journal"))
    records.push_back(json::parse(line).as_object());
  return records;
}

std::vector<json::object> AgentSessionApp::journal(std::string_view event) const {
  std::vector<json::object> records = journal();
  std::erase_if(records, [event](const json::object& record) {
    return record.at("event").as_string() != event;
  });
  return records;
}

std::vector<int> AgentSessionApp::adapter_pids() const {
  std::vector<int> pids;
  for (const json::object& record : journal("start"))
    pids.push_back(static_cast<int>(record.at("pid").as_int64()));
  return pids;
}

}  // namespace tellune::testing
