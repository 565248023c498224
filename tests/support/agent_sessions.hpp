#pragma once

// What the tests of agent sessions stand on: a fake coding-agent adapter for node, a ready
// private runtime whose two adapters are that fake, and a headless application with a home of
// its own, a saved server, the person's folder grants, scripted consent dialogs and short
// session limits.
//
// The fake adapter writes {"event":"start","pid","cwd","argv","env"} to a journal as it starts
// (env: PATH and the agent path variables, null when unset), then {"event":"message",
// "message"} for every line it reads and acts on the message's members, in this order:
//   "lines": n        writes n lines "{prefix} {i}" ("prefix" defaults to "line");
//   "fill": n         writes one line of n "x" bytes and the "end" text (default "\n");
//   "raw": base64     writes the bytes as they are;
//   "stderr": n       writes n bytes to standard error (the digits 0-9 over and over);
//   "child": true     starts a node child that idles, and journals {"event":"child","pid"};
//   "holder": true    starts `sleep 300` in a session of its own that holds the adapter's
//                     standard output and error, and journals {"event":"holder","pid"};
//   "crash": true     ends the adapter with SIGKILL, as a crash would;
//   "exit": code      ends with that code;
//   "hold": true      acts on no further line and, once the next piece of its input has come,
//                     journals {"event":"held","bytes"} (the bytes it holds unread) and reads
//                     no more until it gets SIGUSR2, which makes it go on.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "src/agents/agent_session.hpp"
#include "src/settings/list_records.hpp"
#include "src/shell/app_assembly.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/held_answers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

// The answer of the consent dialog that lets an agent work in the folder it asks for.
inline constexpr char kAllowFolder[] = "Allow for this folder";

// The fake adapter's script, journaling to `journal`.
std::string fake_adapter(const std::filesystem::path& journal);

class AgentSessionApp {
 public:
  struct Options {
    agents::AgentSessionLimits limits = {.longest_poll = std::chrono::seconds(2)};
    app::UpwardHooks hooks = shell::application_hooks();
    // Shown instead of the scripted headless dialogs (the GTK ones, say).
    std::shared_ptr<framework::DialogBackend> dialogs = {};
  };

  explicit AgentSessionApp(Options options);
  AgentSessionApp() : AgentSessionApp(Options{}) {}
  // Ends the sessions left open, as the application does before it quits, so that no adapter
  // is still unwinding on the runtime when it stops.
  ~AgentSessionApp();
  AgentSessionApp(const AgentSessionApp&) = delete;
  AgentSessionApp& operator=(const AgentSessionApp&) = delete;

  DeviceApp& device() { return app_; }
  // The scripted answers of dialogs, which a test may hold back.
  HeldAnswers& held_answers() { return held_; }
  const framework::App& app() const { return app_.app(); }
  framework::HeadlessDialogs& dialogs() { return *dialogs_; }
  const TempDir& home() const { return home_; }

  // A new folder under the home, granted with `mode`; its path.
  std::string granted_folder(const std::string& name,
                             settings::Grant::Mode mode = settings::Grant::Mode::kFullAccess);

  // One operation through the entry the device link uses.
  Result<boost::json::value> call(const std::string& op, boost::json::object args);
  // "agent.open" for Claude Code in `root` with `extra` arguments; the session id.
  std::string open(const std::string& root, boost::json::object extra = {});

  // The journal's records (all, or those of one event), and the pids of the adapters that
  // started, in order.
  std::vector<boost::json::object> journal() const;
  std::vector<boost::json::object> journal(std::string_view event) const;
  std::vector<int> adapter_pids() const;

 private:
  static DeviceApp::Options in_home(EnvOverride& env, const TempDir& home, Options& options);

  TempDir home_;
  EnvOverride env_;
  HeldAnswers held_;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_;
  DeviceApp app_;
};

}  // namespace tellune::testing
