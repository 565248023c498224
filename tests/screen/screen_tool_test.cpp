// Whole-computer access and the permission answers as the console's pages and the server use
// them: `tellune-dev ipc` for the commands (with the person's answer to the dialog) and
// `tellune-dev call` for a server call that names a consent, each a child process working on
// a test's own home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/dev_tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::screen {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using testing::read_file;
using testing::run_dev_tool;

constexpr const char* kToolServer = "http://127.0.0.1:4100/";
constexpr const char* kToolOrigin = "http://127.0.0.1:4100";
constexpr const char* kServerPage = "http://127.0.0.1:4100/dashboard";
constexpr const char* kToolConversationA = "0f5e3c1a-8d4b-4c2e-9a7f-1b2c3d4e5f60";
constexpr const char* kToolConversationB = "5d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
constexpr const char* kToolAgent = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";

constexpr const char* kTitle = "Allow whole-computer access?";
constexpr const char* kForConversation = "Allow for this conversation";
constexpr const char* kForAgent = "Allow for this agent";

std::string conversation_text(const std::string& origin) {
  return "Allow the agent in this conversation on " + origin +
         " to read and change files anywhere your account can access, and run commands as "
         "you?\n\nCommands will run without individual native prompts. This is not a sandbox. "
         "Access is saved for this conversation until you revoke it in chat settings. macOS "
         "permissions still apply.";
}

std::string agent_text(const std::string& name, const std::string& origin) {
  return "Allow " + name + " on " + origin +
         " to read and change files anywhere your account can access, and run commands as "
         "you?\n\nCommands will run without individual native prompts. This is not a sandbox. "
         "Access is saved for " +
         name +
         " on this computer, in every conversation with it, until you revoke it in chat "
         "settings. macOS permissions still apply.";
}

struct Ipc {
  testing::DevToolRun run;
  testing::IpcOutput out;
  json::value reply;
  // The raw reply line, for key order.
  std::string line;
};

class ScreenTool : public ::testing::Test {
 protected:
  void SetUp() override { save_server(kToolServer); }

  // A call from the saved server's dashboard in the console window.
  Ipc ipc(const std::string& command, const std::string& args,
          const std::vector<std::string>& answers = {}) {
    return ipc_from(kServerPage, command, args, answers);
  }
  // A call from the application's own start page.
  Ipc local_ipc(const std::string& command, const std::string& args) {
    return ipc_from(std::nullopt, command, args, {});
  }

  Ipc ipc_from(const std::optional<std::string>& origin, const std::string& command,
               const std::string& args, const std::vector<std::string>& answers) {
    std::vector<std::string> argv = {"ipc", command, args};
    if (origin) {
      argv.push_back("--origin");
      argv.push_back(*origin);
    }
    for (const std::string& answer : answers) {
      argv.push_back("--answer");
      argv.push_back(answer);
    }
    Ipc result;
    result.run = run_dev_tool(argv, home_.path());
    result.out = testing::read_ipc_output(result.run);
    EXPECT_TRUE(result.out.reply) << result.run.err;
    if (result.out.reply) {
      result.reply = *result.out.reply;
      result.line = result.run.lines.back();
    }
    return result;
  }

  // The result frame of one server call.
  json::object call(const std::string& op, const json::object& args) {
    const auto run = run_dev_tool({"call", op, json::serialize(args)}, home_.path());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.lines.size(), 1u) << run.err;
    return run.lines.empty() ? json::object{} : json::parse(run.lines.back()).as_object();
  }

  void save_server(const std::string& url) {
    const auto saved = run_dev_tool(
        {"settings", "set", "set_server_url", "[\"" + url + "\",\"server\"]"}, home_.path());
    ASSERT_EQ(saved.code, 0) << saved.err;
  }

  std::filesystem::path store_path() const {
    return home_ / "config/com.brisca.tellune/computer-access.json";
  }
  std::string home() const { return home_.path().string(); }

  static json::value error(const std::string& text) {
    return json::object{{"ok", false}, {"error", text}};
  }
  static json::value value(json::value v) { return json::object{{"ok", true}, {"value", v}}; }

  testing::TempDir home_;
};

struct GrantCase {
  std::string name;
  json::object args;
  std::vector<std::string> answers;
  // The dialog's text and allow button.
  std::string text;
  std::string allow;
  // What is stored, when the person allows.
  json::value conversation_id;
  json::value agent_id;
  json::value agent_name;
};

TEST_F(ScreenTool, TheGrantAsksWithTheWordingOfItsKindAndStoresWhatThePageGave) {
  const std::string origin = kToolOrigin;
  const std::vector<GrantCase> cases = {
      {"neither id: an unbound consent",
       {},
       {kForConversation},
       conversation_text(origin),
       kForConversation,
       nullptr,
       nullptr,
       nullptr},
      {"a name alone does not make it the agent's",
       {{"conversationId", kToolConversationA}, {"agentName", "Ana"}},
       {kForConversation},
       conversation_text(origin),
       kForConversation,
       kToolConversationA,
       nullptr,
       "Ana"},
      {"an agent without a name is named for the dialog only",
       {{"agentId", kToolAgent}},
       {kForAgent},
       agent_text("this agent", origin),
       kForAgent,
       nullptr,
       kToolAgent,
       nullptr},
      {"an agent's consent keeps no conversation",
       {{"agentId", kToolAgent}, {"conversationId", kToolConversationA}, {"agentName", "Ana Bot"}},
       {kForAgent},
       agent_text("Ana Bot", origin),
       kForAgent,
       nullptr,
       kToolAgent,
       "Ana Bot"},
  };
  for (const GrantCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(store_path());
    const Ipc granted = ipc("local_allow_computer", json::serialize(c.args), c.answers);
    ASSERT_EQ(granted.out.dialogs.size(), 1u);
    EXPECT_EQ(json::parse(granted.out.dialogs[0]),
              json::parse(json::serialize(json::object{{"type", "message"},
                                                       {"title", kTitle},
                                                       {"text", c.text},
                                                       {"kind", "warning"},
                                                       {"buttons", json::array{c.allow, "Cancel"}},
                                                       {"refuse_button", "Cancel"},
                                                       {"answer", c.allow}})));
    ASSERT_EQ(granted.reply.at("ok"), true) << granted.line;
    const std::string id(granted.reply.at("value").at("id").as_string());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(granted.line, R"({"ok":true,"value":{"id":")" + id + R"(","path":)" +
                                json::serialize(json::string(home())) + R"(,"agent_id":)" +
                                json::serialize(c.agent_id) + "}}");
    EXPECT_EQ(read_file(store_path()), R"([{"id":")" + id + R"(","root":)" +
                                           json::serialize(json::string(home())) +
                                           R"(,"origin":")" + origin + R"(","conversation_id":)" +
                                           json::serialize(c.conversation_id) + R"(,"agent_id":)" +
                                           json::serialize(c.agent_id) + R"(,"agent_name":)" +
                                           json::serialize(c.agent_name) + "}]");
  }
}

TEST_F(ScreenTool, AGrantThePersonDidNotGiveOrThatCannotBeAskedStoresNothing) {
  struct Refused {
    std::string name;
    std::string args;
    std::vector<std::string> answers;
    json::value reply;
    // Whether the dialog was shown.
    bool asked;
  };
  const std::vector<Refused> cases = {
      {"cancelled", "{}", {"Cancel"}, value(nullptr), true},
      {"closed without a choice",
       R"({"agentId":")" + std::string(kToolAgent) + R"("})",
       {},
       value(nullptr),
       true},
      {"a conversation id that is no UUID",
       R"({"conversationId":"c-1","agentId":"x"})",
       {kForConversation},
       error("Invalid conversation id."),
       false},
      {"an empty conversation id",
       R"({"conversationId":""})",
       {kForConversation},
       error("Invalid conversation id."),
       false},
      {"an agent id that is no UUID",
       R"({"agentId":"agent-7"})",
       {kForAgent},
       error("Invalid agent id."),
       false},
      {"an id of another type",
       R"({"agentId":7})",
       {kForAgent},
       error("invalid args `agentId` for command `local_allow_computer`: invalid type: integer "
             "`7`, expected a string"),
       false},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const Ipc refused = ipc("local_allow_computer", c.args, c.answers);
    EXPECT_EQ(refused.reply, c.reply);
    EXPECT_EQ(refused.out.dialogs.size(), c.asked ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(store_path()));
  }
}

TEST_F(ScreenTool, ServerCallsPassTheCheckOnlyForTheConsentsConversationUntilItIsRevoked) {
  const Ipc granted = ipc("local_allow_computer", "{}", {kForConversation});
  ASSERT_EQ(granted.reply.at("ok"), true) << granted.line;
  const std::string id(granted.reply.at("value").at("id").as_string());
  const auto args = [&](const char* conversation) {
    return json::object{{"computer_grant", id},
                        {"root", home() + "/"},
                        {"conversation_id", conversation},
                        {"mode", "full_access"},
                        {"path", "notes.txt"},
                        {"work_context", {{"kind", "interactive"}}}};
  };
  const auto refusal = [](const std::string& text) {
    return json::object{{"type", "result"},        {"id", "dev"},   {"ok", false},
                        {"value", json::object{}}, {"error", text}, {"kind", "denied"}};
  };

  // The first conversation binds the consent; the call then reads relative to its root, or
  // anywhere the account reaches by an absolute path.
  home_.write("notes.txt", "done\n");
  testing::TempDir elsewhere;
  elsewhere.write("plan.txt", "# Plan\n");
  const auto read = [](const char* data) {
    return json::object{
        {"type", "result"}, {"id", "dev"}, {"ok", true}, {"value", {{"data", data}}}};
  };
  EXPECT_EQ(call("fs.read", args(kToolConversationA)), read("ZG9uZQo="));
  EXPECT_THAT(read_file(store_path()),
              HasSubstr(std::string(R"("conversation_id":")") + kToolConversationA));
  json::object absolute = args(kToolConversationA);
  absolute["path"] = (elsewhere / "plan.txt").string();
  EXPECT_EQ(call("fs.read", absolute), read("IyBQbGFuCg=="));
  EXPECT_EQ(call("shell.run", args(kToolConversationB)),
            refusal("This consent belongs to another conversation."));

  const Ipc revoked = ipc("local_revoke_computer", R"({"id":")" + id + R"("})");
  EXPECT_EQ(revoked.reply, value(nullptr));
  EXPECT_EQ(read_file(store_path()), "[]");
  EXPECT_EQ(call("fs.read", args(kToolConversationA)),
            refusal("Whole-computer access was not granted or has been revoked."));
  EXPECT_EQ(ipc("local_revoke_computer", "{}").reply,
            error("invalid args `id` for command `local_revoke_computer`: command "
                  "local_revoke_computer missing required key id"));
}

// Two programs granting at the same moment, as tellune-dev beside the application: every consent
// one of them answered as stored is in the file afterwards.
TEST_F(ScreenTool, ProgramsGrantingAtOnceLoseNoConsent) {
  constexpr int kPrograms = 2;
  constexpr int kRounds = 50;
  const auto conversation = [](int program, int round) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%06d%06d", program, round);
    return std::string(text);
  };
  const auto runs = testing::run_dev_tools_at_once(
      kPrograms, kRounds,
      [&](int program, int round) {
        return std::vector<std::string>{
            "ipc",
            "local_allow_computer",
            json::serialize(json::object{{"conversationId", conversation(program, round)}}),
            "--origin",
            kServerPage,
            "--answer",
            kForConversation};
      },
      home_.path());
  std::set<std::string> answered;
  for (const auto& program : runs) {
    for (const testing::DevToolRun& run : program) {
      const testing::IpcOutput out = testing::read_ipc_output(run);
      ASSERT_TRUE(out.reply) << run.err;
      ASSERT_EQ(out.reply->at("ok"), true) << run.lines.back();
      answered.insert(std::string(out.reply->at("value").at("id").as_string()));
    }
  }
  std::set<std::string> stored;
  const json::value store = json::parse(read_file(store_path()));
  for (const json::value& consent : store.as_array())
    stored.insert(std::string(consent.at("id").as_string()));
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kPrograms * kRounds));
  EXPECT_EQ(stored, answered);
}

// tellune-dev has no display and so no global shortcuts: the screen consent must not blame
// another program for a shortcut that cannot exist here.
TEST_F(ScreenTool, WithoutADisplayTheScreenConsentSaysTheStopShortcutIsNotAvailableHere) {
  const auto run = run_dev_tool({"call", "screen.capture", "{}"}, home_.path());
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 2u) << run.err;
  ASSERT_TRUE(run.lines[0].starts_with("DIALOG ")) << run.lines[0];
  const json::value dialog = json::parse(run.lines[0].substr(7));
  EXPECT_EQ(dialog.at("title"), "Cho phép agent dùng màn hình này?");
  EXPECT_EQ(dialog.at("text"),
            "Agent của bạn muốn xem màn hình này và dùng chuột, bàn phím. Một khung viền sẽ hiện "
            "khi agent làm việc; phím Ctrl+Alt+Escape không dùng được ở đây, nên hãy chọn “Lấy "
            "lại quyền điều khiển màn hình” ở biểu tượng Tellune trên khay hệ thống để dừng.");
  // Closed without a choice: nothing was allowed.
  const json::value result = json::parse(run.lines[1]);
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("error"), "The person did not allow you to use their screen.");
}

TEST_F(ScreenTool, PermissionAnswersAreFixedAndTheirRequestsReadOnlyTheirOwnNames) {
  const std::string none =
      R"({"supported":false,"screen_capture":false,"accessibility":false,"microphone":false})";
  EXPECT_EQ(local_ipc("onboarding_permissions", "{}").line, R"({"ok":true,"value":)" + none + "}");
  struct Request {
    std::string command;
    std::string permission;
    // The raw reply line, or the start of the refusal.
    std::string reply;
  };
  const std::string managed =
      R"({"ok":false,"error":"Permission setup is managed by your operating system."})";
  const std::vector<Request> cases = {
      {"request_onboarding_permission", R"("microphone")", R"({"ok":true,"value":)" + none + "}"},
      {"request_onboarding_permission", R"({"screen_capture":null})",
       R"({"ok":true,"value":)" + none + "}"},
      {"request_onboarding_permission", R"("notifications")",
       "invalid args `permission` for command `request_onboarding_permission`: unknown variant "
       "`notifications`, expected one of `screen_capture`, `accessibility`, `microphone`"},
      {"desktop_request_permission", R"("notifications")", managed},
      {"desktop_request_permission", R"({"accessibility":null})", managed},
      {"desktop_request_permission", R"("camera")",
       "invalid args `permission` for command `desktop_request_permission`: unknown variant "
       "`camera`, expected one of `screen_capture`, `accessibility`, `microphone`, "
       "`notifications`"},
  };
  for (const Request& c : cases) {
    SCOPED_TRACE(c.command + " " + c.permission);
    const Ipc answered = local_ipc(c.command, R"({"permission":)" + c.permission + "}");
    if (c.reply.starts_with("{"))
      EXPECT_EQ(answered.line, c.reply);
    else
      EXPECT_EQ(answered.reply, error(c.reply));
  }
}

TEST_F(ScreenTool, ReadinessCarriesTheRevisionOfTheServerItWasAskedAbout) {
  const auto revision_line = [&] {
    const Ipc ready = local_ipc("desktop_readiness", "{}");
    const std::string revision(ready.reply.at("value").at("connection_revision").as_string());
    EXPECT_EQ(ready.line, R"({"ok":true,"value":{"connection_revision":")" + revision +
                              R"(","screen_capture":"unsupported","accessibility":"unsupported",)"
                              R"("microphone":"unsupported","notifications":"unsupported"}})");
    return revision;
  };
  const std::string before = revision_line();
  EXPECT_EQ(revision_line(), before);
  save_server("http://127.0.0.1:4200/");
  EXPECT_NE(revision_line(), before);
}

}  // namespace
}  // namespace tellune::screen
