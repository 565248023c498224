// The dispatcher from the outside: `tellune-dev ipc` as a child process, calling commands as a
// page of the console window would, through the real table, argument readers, permission
// sets and console grant.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/dev_tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::shell {
namespace {
namespace json = boost::json;
using testing::run_dev_tool;

constexpr const char* kServer = "http://127.0.0.1:4100/";
constexpr const char* kServerPage = "http://127.0.0.1:4100/dashboard";

class DispatcherTool : public ::testing::Test {
 protected:
  // The reply line of one call; every earlier line must be an event.
  json::value call(const std::string& command, const std::string& args,
                   std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"ipc", command, args};
    argv.insert(argv.end(), options.begin(), options.end());
    last_ = run_dev_tool(argv, home_.path());
    const testing::IpcOutput out = testing::read_ipc_output(last_);
    EXPECT_TRUE(out.reply) << last_.err;
    if (!out.reply)
      return nullptr;
    EXPECT_TRUE(out.dialogs.empty());
    EXPECT_TRUE(out.other.empty()) << out.other.front();
    EXPECT_EQ(last_.code, out.reply->at("ok").as_bool() ? 0 : 1);
    return *out.reply;
  }

  // A call from the saved server's dashboard in the console window.
  json::value call_from_server(const std::string& command, const std::string& args) {
    return call(command, args, {"--origin", kServerPage});
  }

  void save_server() {
    const auto saved = run_dev_tool(
        {"settings", "set", "set_server_url", std::string("[\"") + kServer + "\",\"server\"]"},
        home_.path());
    ASSERT_EQ(saved.code, 0) << saved.err;
  }

  static json::value error(const std::string& text) {
    return json::object{{"ok", false}, {"error", text}};
  }
  static json::value value(json::value v) { return json::object{{"ok", true}, {"value", v}}; }

  testing::TempDir home_;
  testing::DevToolRun last_;
};

TEST(DevToolUsage, AskedForItGoesToStandardOutputOtherwiseToStandardError) {
  const testing::TempDir home;
  for (const std::string asked : {"--help", "-h", "help"}) {
    const testing::DevToolRun run = run_dev_tool({asked}, home.path());
    EXPECT_EQ(run.code, 0) << asked;
    ASSERT_FALSE(run.lines.empty()) << asked;
    EXPECT_EQ(run.lines[0], "usage: tellune-dev COMMAND [ARGS...]");
    // Every subcommand has its line, "ipc" among them.
    EXPECT_NE(std::find_if(run.lines.begin(), run.lines.end(),
                           [](const std::string& line) { return line.starts_with("  ipc "); }),
              run.lines.end());
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{}, std::vector<std::string>{"no-such-command"}}) {
    const testing::DevToolRun run = run_dev_tool(wrong, home.path());
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_TRUE(run.err.starts_with("usage: tellune-dev COMMAND [ARGS...]\n")) << run.err;
  }
}

TEST_F(DispatcherTool, NamesMatchExactlyOrTheFrameworkAnswersNotFound) {
  for (const std::string name : {"Show_Console", "show-console", "show_console ", " show_console",
                                 "show_consol", "stop_conversation", "SERVER_URL", "server_url_"}) {
    EXPECT_EQ(call(name, "{}"), error("Command " + name + " not found")) << name;
  }
  EXPECT_EQ(call("server_url", "{}"), value(nullptr));
}

struct Refusal {
  std::string command;
  std::string args;
  std::string error;
  // The calling window, showing the saved server's page.
  std::string window = "main";
};

TEST_F(DispatcherTool, ArgumentsThatCannotBeReadRefuseTheCallBeforeItsBody) {
  save_server();
  const std::string uuid = "\"0f5e3c1a-8d4b-4c2e-9a7f-1b2c3d4e5f60\"";
  const std::vector<Refusal> cases = {
      {"set_badge", "{}",
       "invalid args `count` for command `set_badge`: command set_badge missing required key "
       "count"},
      {"set_badge", R"({"count":3.5})",
       "invalid args `count` for command `set_badge`: invalid type: number `3.5`, expected an "
       "integer from 0 to 4294967295"},
      {"set_badge", R"({"count":-1})",
       "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected an "
       "integer from 0 to 4294967295"},
      {"set_badge", R"({"count":"3"})",
       "invalid args `count` for command `set_badge`: invalid type: string \"3\", expected an "
       "integer from 0 to 4294967295"},
      {"set_badge", R"({"count":4294967296})",
       "invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, "
       "expected an integer from 0 to 4294967295"},
      {"set_badge", "[3]",
       "invalid args `count` for command `set_badge`: command set_badge missing required key "
       "count"},
      {"set_shortcut", R"({"action":"Quick_Ask"})",
       "invalid args `action` for command `set_shortcut`: unknown variant `Quick_Ask`, expected "
       "one of `open_console`, `screenshot_chat`, `quick_ask`, `dictate`, `voice_call`"},
      {"set_shortcut", R"({"action":"quick_ask","accelerator":5})",
       "invalid args `accelerator` for command `set_shortcut`: invalid type: integer `5`, "
       "expected a string"},
      {"routine_revoke", R"({"id":"not-a-uuid","organizationId":)" + uuid + "}",
       "invalid args `id` for command `routine_revoke`: invalid value: string \"not-a-uuid\", "
       "expected a UUID"},
      {"routine_revoke", R"({"id":)" + uuid + "}",
       "invalid args `organizationId` for command `routine_revoke`: command routine_revoke "
       "missing required key organizationId"},
      {"routine_grants", R"({"organizationId":7,"userId":)" + uuid + "}",
       "invalid args `organizationId` for command `routine_grants`: invalid type: integer `7`, "
       "expected a string holding a UUID"},
      {"local_pick_folder", R"({"mode":"write"})",
       "invalid args `mode` for command `local_pick_folder`: unknown variant `write`, expected "
       "one of `read_only`, `workspace_write`, `full_access`"},
      {"local_agent_prepare", R"({"id":"Codex"})",
       "invalid args `id` for command `local_agent_prepare`: unknown variant `Codex`, expected "
       "`claude_code` or `codex`"},
      {"local_skills", R"({"sources":["agents","gemini"]})",
       "invalid args `sources` for command `local_skills`: unknown variant `gemini`, expected "
       "one of `agents`, `claude`, `codex`"},
      {"local_skills", R"({"sources":"agents"})",
       "invalid args `sources` for command `local_skills`: invalid type: string \"agents\", "
       "expected an array"},
      {"device_link", R"({"code":null})",
       "invalid args `code` for command `device_link`: invalid type: null, expected a string"},
      {"page_error", R"({"message":false})",
       "invalid args `message` for command `page_error`: invalid type: boolean `false`, "
       "expected a string"},
      {"save_blobby_position", R"({"x":"10","y":1})",
       "invalid args `x` for command `save_blobby_position`: invalid type: string \"10\", "
       "expected a number",
       "blobby"},
      {"resize_quick_ask", R"({"height":true})",
       "invalid args `height` for command `resize_quick_ask`: invalid type: boolean `true`, "
       "expected a number",
       "quick-ask"},
      {"set_window_preferences", R"({"preferences":{"keep_running":true,"badge":true}})",
       "invalid args `preferences` for command `set_window_preferences`: missing field "
       "`launch_at_login` in struct WindowView"},
      {"pin_agent", R"({"agent":["only-an-id"]})",
       "invalid args `agent` for command `pin_agent`: invalid length 1, expected struct "
       "PinnedAgent with 2 elements"},
      {"native_browser_view", R"({"id":"t","action":"show","bounds":[1,2,3]})",
       "invalid args `bounds` for command `native_browser_view`: invalid length 3, expected "
       "struct Bounds with 4 elements"},
      {"desktop_activity", R"({"entries":[{"id":"a","title":"t"}]})",
       "invalid args `entries` for command `desktop_activity`: missing field `path` in struct "
       "Entry"},
      {"desktop_activity", R"({"entries":[{"id":"a","title":"t","path":"p","question":1}]})",
       "invalid args `entries` for command `desktop_activity`: invalid type: integer `1`, "
       "expected a boolean"},
      {"notify", R"({"notice":"hello"})",
       "invalid args `notice` for command `notify`: invalid type: string \"hello\", expected "
       "enum Notice"},
      {"desktop_request_permission", R"({"permission":"camera"})",
       "invalid args `permission` for command `desktop_request_permission`: unknown variant "
       "`camera`, expected one of `screen_capture`, `accessibility`, `microphone`, "
       "`notifications`"},
  };
  for (const Refusal& refusal : cases) {
    EXPECT_EQ(
        call(refusal.command, refusal.args, {"--window", refusal.window, "--origin", kServerPage}),
        error(refusal.error))
        << refusal.command << " " << refusal.args;
  }
}

TEST_F(DispatcherTool, ReadableArgumentsReachTheBodyAndExtraKeysAreIgnored) {
  save_server();
  struct Reached {
    std::string command;
    std::string args;
    json::value answer;
  };
  const std::vector<Reached> reached = {
      {"set_badge", R"({"count":0})", value(nullptr)},
      {"set_badge", R"({"count":3,"unused":true})", value(nullptr)},
      {"set_badge", R"({"count":4294967295})", value(nullptr)},
      {"set_shortcut", R"({"action":"quick_ask"})", value(nullptr)},
      {"set_shortcut", R"({"action":"quick_ask","accelerator":null})", value(nullptr)},
      {"set_appearance", R"({"appearance":["paper","dark"]})", value(nullptr)},
      {"set_appearance", R"({"appearance":{"look":"paper","mode":"dark","extra":[1]}})",
       value(nullptr)},
      {"desktop_activity",
       R"({"entries":[{"id":"a","title":"t","path":"p","Title":5,"stopConversation":3,"stop_conversation":null}]})",
       error("Invalid activity id.")},
      {"native_browser_view", R"({"id":"t","action":"show","bounds":null})",
       error("This native browser tab is closed.")},
      {"oauth_verifier", R"({"code":""})", error("No app sign-in is waiting for that code.")},
      {"notify", R"({"notice":{"kind":"inbox","title":"t","body":"b","path":"p","extra":1}})",
       error("p is not a page of the console.")},
      {"desktop_request_permission", R"({"permission":"microphone","why":"x"})",
       error("Permission setup is managed by your operating system.")},
  };
  for (const Reached& call : reached) {
    EXPECT_EQ(call_from_server(call.command, call.args), call.answer)
        << call.command << " " << call.args;
  }
}

TEST_F(DispatcherTool, SmallBodiesAnswerAndSaveWhatTheyAreGiven) {
  EXPECT_EQ(call("server_url", "{}"), value(nullptr));
  EXPECT_EQ(call("onboarding_permissions", R"({"ignored":1})"),
            value(json::parse(R"({"supported":false,"screen_capture":false,)"
                              R"("accessibility":false,"microphone":false})")));
  EXPECT_EQ(call("request_onboarding_permission", R"({"permission":"microphone"})"),
            value(json::parse(R"({"supported":false,"screen_capture":false,)"
                              R"("accessibility":false,"microphone":false})")));

  save_server();
  EXPECT_EQ(call("server_url", "{}"), value(kServer));
  const json::value readiness = call("desktop_readiness", "{}");
  ASSERT_TRUE(readiness.at("ok").as_bool()) << readiness;
  EXPECT_EQ(readiness.at("value").at("connection_revision").as_string().size(), 36u);
  for (const char* permission : {"screen_capture", "accessibility", "microphone", "notifications"})
    EXPECT_EQ(readiness.at("value").at(permission), "unsupported") << permission;

  EXPECT_EQ(call("save_blobby_position", R"({"x":10,"y":20.5})",
                 {"--window", "blobby", "--origin", kServerPage}),
            value(nullptr));
  EXPECT_EQ(call("resize_blobby", R"({"size":7})", {"--window", "blobby", "--origin", kServerPage}),
            value(nullptr));
  const auto loaded = run_dev_tool({"settings", "load"}, home_.path());
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  std::string saved;
  for (const std::string& line : loaded.lines)
    saved += line + "\n";
  EXPECT_NE(saved.find("\"x\": 10.0,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"y\": 20.5"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"size\": 1.6"), std::string::npos) << saved;

  EXPECT_EQ(call_from_server("local_services", "{}"), value(json::array()));
  EXPECT_EQ(call_from_server("local_remove_service", R"({"id":"none"})"), value(json::array()));
}

TEST_F(DispatcherTool, PageErrorWritesTheWindowAndMessageToStandardError) {
  EXPECT_EQ(call("page_error", R"({"message":"boom"})"), value(nullptr));
  EXPECT_EQ(last_.err, "main: boom\n");
  save_server();
  // A page's line breaks cannot make lines of their own.
  EXPECT_EQ(call("page_error", R"({"message":"two\nlines\r\nshell: forged"})",
                 {"--window", "quick-ask", "--origin", kServerPage}),
            value(nullptr));
  EXPECT_EQ(last_.err, "quick-ask: two\\nlines\\r\\nshell: forged\n");
}

struct Admission {
  std::string window;
  std::string origin;
  std::string command;
  bool admitted;
};

TEST_F(DispatcherTool, TheSavedServerIsGrantedItsCommandsPerWindow) {
  save_server();
  const std::string local = "tellune://localhost/index.html";
  const std::vector<Admission> cases = {
      {"main", kServerPage, "local_services", true},
      {"main", "http://127.0.0.1:4100/chat?x=1#y", "local_services", true},
      {"main", kServerPage, "resize_blobby", false},
      {"main", kServerPage, "server_url", false},
      {"blobby", "http://127.0.0.1:4100/desktop/blobby", "resize_blobby", true},
      {"blobby", "http://127.0.0.1:4100/desktop/blobby", "local_services", false},
      {"quick-ask", "http://127.0.0.1:4100/desktop/quick-ask", "hide_quick_ask", true},
      {"quick-ask", "http://127.0.0.1:4100/desktop/quick-ask", "resize_blobby", false},
      // Another origin: another port, another host name, another scheme.
      {"main", "http://127.0.0.1:4101/dashboard", "local_services", false},
      {"main", "http://localhost:4100/dashboard", "local_services", false},
      {"main", "https://127.0.0.1:4100/dashboard", "local_services", false},
      // A window that shows no server pages.
      {"overlay", kServerPage, "local_services", false},
      // The local start page has its own set; the grant covers the window's local pages too.
      {"main", local, "server_url", true},
      {"main", local, "local_services", true},
      {"blobby", local, "server_url", false},
  };
  for (const Admission& admission : cases) {
    const json::value reply = call(admission.command, R"({"size":1,"height":1})",
                                   {"--window", admission.window, "--origin", admission.origin});
    const bool refused = reply == error("Command " + admission.command + " not allowed by ACL");
    EXPECT_EQ(!refused, admission.admitted)
        << admission.window << " " << admission.origin << " " << admission.command << ": " << reply;
  }
}

}  // namespace
}  // namespace tellune::shell
