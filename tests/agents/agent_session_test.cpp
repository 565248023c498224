// Agent sessions through the entry the device link calls, with a fake adapter on this
// machine's node in a ready private runtime: the open sequence with its consent and checks,
// the limit of 8, messages, long polls, the output relay of a real adapter process, closing
// and stopping (a whole process group ends), and the opens that a stop overtakes.

#include "src/agents/agent_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "base/uuid.hpp"
#include "src/agents/coding_consents.hpp"
#include "src/agents/coding_runtime.hpp"
#include "src/app/app_services.hpp"
#include "src/local_work/grant_commands.hpp"
#include "src/screen/computer_access.hpp"
#include "src/settings/settings_store.hpp"
#include "tests/support/agent_sessions.hpp"
#include "tests/support/agent_tools.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::agents {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::AgentSessionApp;
using testing::DeviceApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string hex_key(char digit = 'a', std::size_t size = 64) {
  return std::string(size, digit);
}

class AgentSessions : public ::testing::Test {
 protected:
  explicit AgentSessions(AgentSessionApp::Options options = {}) : app_(std::move(options)) {
    folder_ = app_.granted_folder("project");
  }

  Result<json::value> call(const std::string& op, json::object args) {
    return app_.call(op, std::move(args));
  }
  // Opens Claude Code in `root`, allowing it when the dialog comes.
  std::string open(const std::string& root, json::object extra = {}) {
    app_.dialogs().script(testing::kAllowFolder);
    return app_.open(root, std::move(extra));
  }
  std::string open() { return open(folder_); }

  void send(const std::string& id, json::object message) {
    Result<json::value> sent = call("agent.send", {{"id", id}, {"message", std::move(message)}});
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(sent->is_null());
  }
  json::object poll(const std::string& id, json::value cursor = 0, json::value wait_ms = 0) {
    Result<json::value> polled =
        call("agent.poll", {{"id", id}, {"cursor", cursor}, {"wait_ms", wait_ms}});
    if (!polled)
      throw std::runtime_error(polled.error().message);
    return polled->as_object();
  }
  // Polls at `cursor` until the adapter's exit is reported.
  json::object poll_exit(const std::string& id, std::uint64_t cursor) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      json::object reply = poll(id, cursor, 2000);
      if (!reply.at("exit").is_null())
        return reply;
      cursor = reply.at("cursor").to_number<std::uint64_t>();
    }
    throw std::runtime_error("the adapter did not end");
  }

  std::vector<json::object> records(std::string_view event) const { return app_.journal(event); }

  AgentSessionApp app_;
  std::string folder_;
};

Error error_of(const Result<json::value>& result) {
  return result ? Error{"(succeeded)", std::nullopt} : result.error();
}

// -- Opening ------------------------------------------------------------------------------

TEST_F(AgentSessions, AnOpenAsksOnceStartsTheAdapterInTheFolderAndAnswersASessionId) {
  testing::EnvOverride env;
  env.set("CLAUDE_CODE_EXECUTABLE", "/elsewhere/claude");
  env.set("CODEX_PATH", "/elsewhere/codex");
  app_.dialogs().script(testing::kAllowFolder);
  Result<json::value> opened = call("agent.open", {{"agent", "claude_code"}, {"root", folder_}});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id(opened->at("id").as_string());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(Uuid::parse(id));
  EXPECT_TRUE(opened->at("session_id").is_null());

  const auto dialogs = app_.dialogs().records();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Let Claude Code work on this computer?");
  EXPECT_EQ(dialogs[0].text,
            "Claude Code starts in " + folder_ +
                " and runs as your account, without an operating-system sandbox. It can reach "
                "other files and the network as your account can. Tellune refuses the agent's "
                "requests to start work in another folder. Remember this permission for "
                "this agent and folder on the current connection. Remove the folder in Settings "
                "to revoke it. Tool approvals and macOS permissions still apply.");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Allow for this folder", "Don't allow"}));
  const settings::Settings saved = app::settings_of(app_.app()).load_settings_or_default();
  EXPECT_THAT(saved.coding_consents, ElementsAre(settings::Consent{
                                         folder_, saved.connection_revision, AgentId::kClaudeCode,
                                         "@agentclientprotocol/claude-agent-acp@0.99.1"}));

  ASSERT_TRUE(testing::wait_until([&] { return !records("start").empty(); }));
  const json::object start = records("start").front();
  EXPECT_EQ(start.at("cwd").as_string(), folder_);
  const CodingRuntime runtime = coding_runtime_at(
      app_.app().data_dir()->string() + "/coding-runtime/" + coding_runtime_fingerprint());
  EXPECT_EQ(start.at("argv"),
            (json::array{adapter_entry_script(runtime, AgentId::kClaudeCode).string()}));
  EXPECT_TRUE(start.at("env").at("CLAUDE_CODE_EXECUTABLE").is_null());
  EXPECT_TRUE(start.at("env").at("CODEX_PATH").is_null());
  EXPECT_THAT(std::string(start.at("env").at("PATH").as_string()),
              StartsWith(runtime.node.parent_path().string() + ":"));

  // Remembered: the next open in the folder asks nothing.
  open();
  EXPECT_EQ(app_.dialogs().records().size(), 1u);
}

TEST_F(AgentSessions, AConsentHoldsForOneAgentInOneFolderOnOneConnection) {
  open();
  const std::string inner = folder_ + "/inner";
  std::filesystem::create_directories(inner);
  struct Case {
    std::string name;
    std::string agent;
    std::string root;
  };
  for (const Case& c :
       {Case{"codex there", "codex", folder_}, Case{"a subfolder", "claude_code", inner}}) {
    const std::size_t asked = app_.dialogs().records().size();
    Result<json::value> refused = call("agent.open", {{"agent", c.agent}, {"root", c.root}});
    EXPECT_EQ(error_of(refused),
              (Error{"You did not allow the agent to start.", ErrorKind::kDenied}))
        << c.name;
    EXPECT_EQ(app_.dialogs().records().size(), asked + 1) << c.name;
  }
  EXPECT_EQ(app_.dialogs().records().back().title, "Let Claude Code work on this computer?");

  // A new connection: asked again, and stored under the new revision.
  app_.device().set_server("http://127.0.0.1:10/");
  open();
  EXPECT_EQ(app_.dialogs().records().size(), 4u);
  const settings::Settings saved = app::settings_of(app_.app()).load_settings_or_default();
  ASSERT_EQ(saved.coding_consents.size(), 2u);
  EXPECT_EQ(saved.coding_consents.back().connection, saved.connection_revision);
  EXPECT_NE(saved.coding_consents.front().connection, saved.connection_revision);
}

TEST_F(AgentSessions, ARefusedDialogSavesNothingAndStartsNothing) {
  app_.dialogs().script("Don't allow");
  Result<json::value> refused = call("agent.open", {{"agent", "codex"}, {"root", folder_}});
  EXPECT_EQ(error_of(refused),
            (Error{"You did not allow the agent to start.", ErrorKind::kDenied}));
  // Closed without an answer.
  refused = call("agent.open", {{"agent", "codex"}, {"root", folder_}});
  EXPECT_EQ(error_of(refused).message, "You did not allow the agent to start.");
  EXPECT_TRUE(app::settings_of(app_.app()).load_settings_or_default().coding_consents.empty());
  EXPECT_TRUE(app_.journal().empty());
}

TEST_F(AgentSessions, FolderChecksAndUnreadableArgumentsRefuseBeforeAnyDialog) {
  const std::string read_only = app_.granted_folder("notes", settings::Grant::Mode::kReadOnly);
  const std::string outside = app_.home().path().string();
  struct Case {
    std::string name;
    json::object args;
    Error error;
  };
  const std::vector<Case> cases = {
      {"not granted",
       {{"agent", "claude_code"}, {"root", outside}},
       {outside + " is not inside a folder you allowed agents to work in.", ErrorKind::kDenied}},
      {"read only",
       {{"agent", "claude_code"}, {"root", read_only}},
       {"You allowed less than that in " + read_only + ". Running an agent needs full access.",
        ErrorKind::kDenied}},
      {"whole computer without a consent",
       {{"agent", "claude_code"},
        {"root", outside},
        {"computer_grant", "g1"},
        {"conversation_id", "c1"},
        {"mode", "full_access"}},
       {"Whole-computer access was not granted or has been revoked.", ErrorKind::kDenied}},
      {"whole computer, any value",
       {{"agent", "claude_code"}, {"root", outside}, {"computer_grant", nullptr}},
       {"Missing computer_grant.", ErrorKind::kDenied}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(call("agent.open", c.args)), c.error) << c.name;

  for (const json::object& args :
       {json::object{{"agent", "gemini"}, {"root", folder_}}, json::object{{"root", folder_}},
        json::object{{"agent", "codex"}, {"root", 5}}}) {
    const Error error = error_of(call("agent.open", args));
    EXPECT_THAT(error.message, StartsWith("The request was not understood: "))
        << json::serialize(args);
    EXPECT_EQ(error.kind, ErrorKind::kDenied);
  }
  EXPECT_TRUE(app_.dialogs().records().empty());
}

TEST_F(AgentSessions, AWholeComputerConsentOpensInTheRootAsTheCallNamesIt) {
  constexpr std::string_view kConversation = "00000000-0000-4000-8000-0000000000c1";
  const std::string home = app_.home().path().string();
  Result<std::filesystem::path> store = screen::computer_access_path(app_.app());
  ASSERT_TRUE(store);
  ASSERT_TRUE(screen::save_computer_grants(
      *store, {screen::Consent{.id = "g1",
                               .root = home,
                               .origin = "http://127.0.0.1:9",
                               .conversation_id = std::string(kConversation),
                               .agent_id = std::nullopt,
                               .agent_name = std::nullopt}}));
  const json::object whole{
      {"computer_grant", "g1"}, {"conversation_id", kConversation}, {"mode", "full_access"}};
  const std::string id = open(home, whole);
  ASSERT_TRUE(testing::wait_until([&] { return records("start").size() == 1; }));
  EXPECT_EQ(records("start")[0].at("cwd").as_string(), home);
  EXPECT_EQ(app::settings_of(app_.app()).load_settings_or_default().coding_consents.at(0).root,
            home);

  // Another conversation's call is refused by the same check.
  json::object other = whole;
  other["conversation_id"] = "00000000-0000-4000-8000-0000000000c2";
  other["agent"] = "claude_code";
  other["root"] = home;
  EXPECT_EQ(error_of(call("agent.open", other)),
            (Error{"This consent belongs to another conversation.", ErrorKind::kDenied}));
  EXPECT_TRUE(call("agent.close", {{"id", id}}));
}

TEST_F(AgentSessions, TheServerChangingWhileTheDialogIsOpenRefusesTheOpenAndSavesNothing) {
  app_.held_answers().hold();
  app_.dialogs().script(testing::kAllowFolder);
  auto opening = std::async(std::launch::async, [&] {
    return call("agent.open", {{"agent", "claude_code"}, {"root", folder_}});
  });
  ASSERT_TRUE(testing::wait_until([&] { return app_.dialogs().records().size() == 1; }));
  app_.device().set_server("http://127.0.0.1:10/");
  app_.held_answers().release();
  EXPECT_EQ(error_of(opening.get()),
            (Error{"The connection changed. Start the agent again.", ErrorKind::kDenied}));
  EXPECT_TRUE(app::settings_of(app_.app()).load_settings_or_default().coding_consents.empty());
  EXPECT_TRUE(app_.journal().empty());
}

// -- The limit ----------------------------------------------------------------------------

TEST_F(AgentSessions, EightSessionsRunningOrEndedFillTheTableUntilOneIsClosed) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(open());
  // One that has ended by itself still counts.
  send(ids[0], {{"exit", 0}});
  poll_exit(ids[0], 0);

  const Error refused = error_of(call("agent.open", {{"agent", "claude_code"}, {"root", folder_}}));
  EXPECT_EQ(refused, (Error{"Too many agents are running. Stop one first.", ErrorKind::kDenied}));
  // The folder check comes first, and a refused one holds no slot.
  const std::string outside = app_.home().path().string();
  EXPECT_THAT(error_of(call("agent.open", {{"agent", "claude_code"}, {"root", outside}})).message,
              HasSubstr("is not inside a folder you allowed"));

  EXPECT_TRUE(call("agent.close", {{"id", ids[3]}}));
  EXPECT_THAT(error_of(call("agent.open", {{"agent", "claude_code"}, {"root", outside}})).message,
              HasSubstr("is not inside a folder you allowed"));
  open();
  EXPECT_EQ(error_of(call("agent.open", {{"agent", "claude_code"}, {"root", folder_}})).message,
            "Too many agents are running. Stop one first.");
}

TEST_F(AgentSessions, AnOpenWaitingInItsDialogHoldsASlot) {
  for (int i = 0; i < 7; ++i)
    open();
  const std::string other = app_.granted_folder("other");
  app_.held_answers().hold();
  app_.dialogs().script(testing::kAllowFolder);
  auto waiting = std::async(std::launch::async, [&] {
    return call("agent.open", {{"agent", "claude_code"}, {"root", other}});
  });
  ASSERT_TRUE(testing::wait_until([&] { return app_.dialogs().records().size() == 2; }));
  EXPECT_EQ(error_of(call("agent.open", {{"agent", "claude_code"}, {"root", folder_}})).message,
            "Too many agents are running. Stop one first.");
  app_.held_answers().release();
  EXPECT_TRUE(waiting.get());
}

// -- Messages and output ------------------------------------------------------------------

TEST_F(AgentSessions, AnAdapterThatWrites300LinesAndExitsIsReadIn256AndTheRest) {
  const std::string id = open();
  send(id, {{"lines", 300}, {"stderr", 10'000}, {"exit", 3}});
  const json::object ended = poll_exit(id, 300);
  EXPECT_TRUE(ended.at("lines").as_array().empty());

  const json::object first = poll(id, 0);
  EXPECT_EQ(first.at("lines").as_array().size(), 256u);
  EXPECT_EQ(first.at("lines").as_array().front(), "line 0");
  EXPECT_EQ(first.at("cursor"), 256);
  EXPECT_TRUE(first.at("exit").is_null());
  EXPECT_TRUE(first.at("stderr").is_null());

  const json::object rest = poll(id, 256);
  EXPECT_EQ(rest.at("lines").as_array().size(), 44u);
  EXPECT_EQ(rest.at("lines").as_array().back(), "line 299");
  EXPECT_EQ(rest.at("cursor"), 300);
  EXPECT_EQ(rest.at("exit"), 3);
  std::string digits;
  for (int i = 10'000 - 8192; i < 10'000; ++i)
    digits.push_back(static_cast<char>('0' + i % 10));
  EXPECT_EQ(rest.at("stderr").as_string(), digits);

  // Ended, but open until closed: a message finds nobody listening.
  const Error unheard = error_of(call("agent.send", {{"id", id}, {"message", json::object{}}}));
  EXPECT_THAT(unheard.message, StartsWith("The agent is not listening: "));
  EXPECT_EQ(unheard.kind, ErrorKind::kIo);
}

TEST_F(AgentSessions, LinesAreRelayedAsWrittenUpToFourMebibytesAndAnOverlongOneEndsTheRelay) {
  const std::string id = open();
  // "a\r\n", an invalid line, "b\n"; then a line of exactly the limit; then one byte more.
  send(id, {{"raw", "YQ0K/wpiCg=="}});
  send(id, {{"fill", 4'194'304}});
  // Writing on into the closed pipe may end the adapter before it exits by itself.
  send(id, {{"fill", 4'194'305}, {"end", "\nafter\n"}, {"exit", 0}});
  const json::object ended = poll_exit(id, 3);
  EXPECT_EQ(ended.at("cursor"), 3);
  const json::object kept = poll(id, 0);
  const json::array& lines = kept.at("lines").as_array();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a\r");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2].as_string().size(), 4'194'304u);
  EXPECT_FALSE(kept.at("exit").is_null());
}

TEST_F(AgentSessions, MessagesMustBeObjectsOfAtMostFourMebibytes) {
  const std::string id = open();
  for (const json::value& message :
       {json::value(json::array{1}), json::value("text"), json::value(nullptr)}) {
    EXPECT_EQ(error_of(call("agent.send", {{"id", id}, {"message", message}})),
              (Error{"An agent message is a JSON object.", ErrorKind::kDenied}))
        << json::serialize(message);
  }
  EXPECT_EQ(error_of(call("agent.send", {{"id", id}})).message,
            "An agent message is a JSON object.");
  // {"p":"…"} is the text and 8 bytes.
  const auto message_of = [](std::size_t bytes) {
    return json::object{{"p", std::string(bytes - 8, 'x')}};
  };
  EXPECT_EQ(error_of(call("agent.send", {{"id", id}, {"message", message_of(4'194'305)}})),
            (Error{"That message is too large for an agent.", ErrorKind::kDenied}));
  send(id, message_of(4'194'304));
  ASSERT_TRUE(testing::wait_until([&] { return records("message").size() == 1; }));
  EXPECT_EQ(records("message")[0].at("message").at("p").as_string().size(), 4'194'296u);
}

// The folders a request names are resolved on disk beneath the consented folder, links
// included, before the request reaches the adapter.
TEST_F(AgentSessions, RequestsNamingAFolderOutsideTheConsentedOneNeverReachTheAdapter) {
  namespace fs = std::filesystem;
  const std::string id = open();
  const std::string outside = app_.home().path().string() + "/elsewhere";
  fs::create_directories(outside);
  fs::create_directories(folder_ + "/sub/deeper");
  fs::create_symlink("/", folder_ + "/to-root");
  fs::create_symlink(outside, folder_ + "/to-elsewhere");
  fs::create_symlink("..", folder_ + "/up");
  fs::create_symlink("sub/deeper", folder_ + "/to-deeper");
  fs::create_symlink(folder_ + "/sub", folder_ + "/to-sub-absolute");
  fs::create_symlink("missing", folder_ + "/dangling");
  std::ofstream(folder_ + "/notes.txt") << "a file";

  const auto session_new = [](json::value params) {
    return json::object{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"}, {"params", std::move(params)}};
  };
  const auto with_cwd = [&](const auto& cwd, json::value more = nullptr) {
    json::object params{{"cwd", json::value_from(cwd)}, {"mcpServers", json::array()}};
    if (!more.is_null())
      params["additionalDirectories"] = std::move(more);
    return session_new(std::move(params));
  };
  // The Claude Code adapter's own options, which it starts the agent with as well.
  const auto with_meta = [&](json::value meta) {
    return session_new(json::object{{"_meta", std::move(meta)}, {"cwd", folder_}});
  };
  const auto with_options = [&](json::object options) {
    return with_meta(json::object{{"claudeCode", {{"options", std::move(options)}}}});
  };
  const Error outside_error{"The agent may work only in " + folder_ + ".", ErrorKind::kDenied};
  const Error options_error{"An agent request's options are a JSON object.", ErrorKind::kDenied};
  struct Case {
    std::string name;
    json::object message;
    std::optional<Error> error;
  };
  const std::vector<Case> cases = {
      {"the folder", with_cwd(folder_), std::nullopt},
      {"a folder inside", with_cwd(folder_ + "/sub/./deeper"), std::nullopt},
      {"relative to the folder", with_cwd("sub"), std::nullopt},
      {"a link to a folder inside", with_cwd(folder_ + "/to-deeper"), std::nullopt},
      // As file operations resolve them: only links that stay inside by their own text.
      {"an absolute link, even to a folder inside", with_cwd("to-sub-absolute"), outside_error},
      {"the root", with_cwd("/"), outside_error},
      {"beside by its name", with_cwd(folder_ + "2"), outside_error},
      {"up by dots", with_cwd(folder_ + "/../elsewhere"), outside_error},
      {"relative dots", with_cwd("sub/../../x"), outside_error},
      {"a link to the root", with_cwd(folder_ + "/to-root"), outside_error},
      {"a link to a folder outside", with_cwd("to-elsewhere"), outside_error},
      {"a link up", with_cwd(folder_ + "/up"), outside_error},
      {"through a link to the root", with_cwd(folder_ + "/to-root/etc"), outside_error},
      {"a dangling link", with_cwd(folder_ + "/dangling"), outside_error},
      {"a folder that does not exist", with_cwd(folder_ + "/missing"), outside_error},
      {"a file", with_cwd(folder_ + "/notes.txt"), outside_error},
      {"not text", with_cwd(7), outside_error},
      {"null", with_cwd(nullptr), outside_error},
      {"additional folders inside", with_cwd(folder_, json::array{folder_ + "/sub", "to-deeper"}),
       std::nullopt},
      {"an additional folder outside", with_cwd(folder_, json::array{folder_ + "/sub", outside}),
       outside_error},
      {"an additional link leading out", with_cwd(folder_, json::array{"to-elsewhere"}),
       outside_error},
      {"additional folders without a working folder",
       session_new(json::object{{"additionalDirectories", json::array{"/"}}}), outside_error},
      {"additional folders not a list", with_cwd(folder_, json::string(folder_)), outside_error},
      {"an additional folder not text", with_cwd(folder_, json::array{5}), outside_error},
      {"params as a list", session_new(json::array{"/", json::array()}),
       Error{"An agent request's params are a JSON object.", ErrorKind::kDenied}},
      {"params as text", session_new("/"),
       Error{"An agent request's params are a JSON object.", ErrorKind::kDenied}},
      {"options as the app itself sends them",
       with_options(
           {{"mcpServers", json::object()}, {"persistSession", false}, {"tools", json::array()}}),
       std::nullopt},
      {"options naming folders inside",
       with_options({{"cwd", "sub"}, {"additionalDirectories", json::array{"to-deeper"}}}),
       std::nullopt},
      {"other adapters' options", with_meta(json::object{{"other", {{"cwd", "/"}}}}), std::nullopt},
      {"options with the root as working folder", with_options({{"cwd", "/"}}), outside_error},
      {"options with a link leading out", with_options({{"cwd", "to-elsewhere"}}), outside_error},
      {"options with a folder that does not exist", with_options({{"cwd", "missing"}}),
       outside_error},
      {"options with an additional folder outside",
       with_options({{"additionalDirectories", json::array{"sub", outside}}}), outside_error},
      {"options with additional folders not a list",
       with_options({{"additionalDirectories", "sub"}}), outside_error},
      {"meta as text", with_meta("/"), options_error},
      {"meta as a list", with_meta(json::array{json::object{{"cwd", "/"}}}), options_error},
      {"the adapter's part as a list",
       with_meta(json::object{{"claudeCode", json::array{json::object{{"cwd", "/"}}}}}),
       options_error},
      {"options as text", with_meta(json::object{{"claudeCode", {{"options", "/"}}}}),
       options_error},
      {"options as null", with_meta(json::object{{"claudeCode", {{"options", nullptr}}}}),
       options_error},
      // A folder named somewhere else than the request's parameters is the agent's business.
      {"a folder inside the prompt",
       json::object{{"method", "session/prompt"}, {"params", {{"prompt", {{"cwd", "/"}}}}}},
       std::nullopt},
      {"no params", json::object{{"method", "session/cancel"}}, std::nullopt},
  };
  std::vector<std::string> relayed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::value> sent = call("agent.send", {{"id", id}, {"message", c.message}});
    if (c.error) {
      EXPECT_EQ(error_of(sent), *c.error);
      continue;
    }
    EXPECT_TRUE(sent) << error_of(sent).message;
    relayed.push_back(json::serialize(c.message));
  }
  ASSERT_TRUE(testing::wait_until([&] { return records("message").size() == relayed.size(); }));
  std::vector<std::string> heard;
  for (const json::object& record : records("message"))
    heard.push_back(json::serialize(record.at("message")));
  EXPECT_EQ(heard, relayed) << "relayed as sent, and nothing else";
}

TEST_F(AgentSessions, UnknownSessionsAndOperations) {
  const json::object unknown{{"id", "nobody"}, {"message", json::object{}}};
  for (const char* op : {"agent.send", "agent.poll"}) {
    EXPECT_EQ(error_of(call(op, unknown)),
              (Error{"That agent is not running.", ErrorKind::kNotFound}))
        << op;
  }
  EXPECT_EQ(error_of(call("agent.remember", {{"id", "nobody"}, {"session_id", "s"}})),
            (Error{"That agent is not running.", ErrorKind::kNotFound}));
  Result<json::value> closed = call("agent.close", {{"id", "nobody"}});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_null());
  EXPECT_EQ(error_of(call("agent.restart", {})),
            (Error{"This app does not do agent.restart.", ErrorKind::kDenied}));
  EXPECT_THAT(error_of(call("agent.poll", {{"id", 5}})).message,
              StartsWith("The request was not understood: "));
}

// -- Polls --------------------------------------------------------------------------------

TEST_F(AgentSessions, AShortOrUnreadableWaitReturnsAtOnceAndALongOneStopsAtTheCap) {
  const std::string id = open();
  for (const json::value& wait : {json::value(0), json::value(-5), json::value("60000"),
                                  json::value(1.5), json::value(60'000)}) {
    // The cap of this fixture is 2 seconds; a poll that ignored it would outlast the call.
    const json::object reply = poll(id, 0, wait);
    EXPECT_TRUE(reply.at("lines").as_array().empty()) << json::serialize(wait);
    EXPECT_EQ(reply.at("cursor"), 0);
    EXPECT_TRUE(reply.at("exit").is_null());
    EXPECT_TRUE(reply.at("stderr").is_null());
  }
  // A cursor that is not a whole number of 0 or more reads from 0.
  send(id, {{"lines", 1}});
  // Asked again while the adapter, slow on a loaded machine, has not written its line yet.
  json::array lines;
  for (int attempt = 0; attempt < 20 && lines.empty(); ++attempt)
    lines = poll(id, -3, 2000).at("lines").as_array();
  EXPECT_EQ(lines, (json::array{"line 0"}));
}

class LongPolls : public AgentSessions {
 protected:
  LongPolls() : AgentSessions({.limits = {.longest_poll = std::chrono::minutes(10)}}) {}
};

TEST_F(LongPolls, EveryWaitingPollWakesAsSoonAsALineComes) {
  const std::string id = open();
  auto polling = [&] {
    return std::async(std::launch::async, [&] { return poll(id, 0, 600'000); });
  };
  auto first = polling();
  auto second = polling();
  // Both are waiting: nothing has been written yet.
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
  send(id, {{"lines", 1}});
  for (auto* waiting : {&first, &second}) {
    ASSERT_EQ(waiting->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting->get().at("lines"), (json::array{"line 0"}));
  }
  // An ended adapter whose lines are all read answers at once with its exit.
  send(id, {{"stderr", 3}, {"exit", 4}});
  auto ended = std::async(std::launch::async, [&] { return poll(id, 1, 600'000); });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  const json::object reply = ended.get();
  EXPECT_EQ(reply.at("exit"), 4);
  EXPECT_EQ(reply.at("stderr"), "012");
  auto again = std::async(std::launch::async, [&] { return poll(id, 1, 600'000); });
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(again.get().at("exit"), 4);
}

// -- Remembered sessions ------------------------------------------------------------------

TEST_F(AgentSessions, AValidResumeKeyFindsTheRememberedSessionAndOthersAreIgnored) {
  const std::string first = open(folder_, {{"resume_key", hex_key()}});
  ASSERT_TRUE(call("agent.remember", {{"id", first}, {"session_id", "acp_1-A"}}));
  const settings::Settings saved = app::settings_of(app_.app()).load_settings_or_default();
  ASSERT_EQ(saved.coding_sessions.size(), 1u);
  EXPECT_EQ(saved.coding_sessions[0],
            (settings::Remembered{
                {hex_key(), folder_, saved.connection_revision, AgentId::kClaudeCode}, "acp_1-A"}));

  Result<json::value> resumed =
      call("agent.open", {{"agent", "claude_code"}, {"root", folder_}, {"resume_key", hex_key()}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->at("session_id"), "acp_1-A");
  // Upper-case digits are a key too, but another one.
  Result<json::value> other = call(
      "agent.open", {{"agent", "claude_code"}, {"root", folder_}, {"resume_key", hex_key('A')}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->at("session_id").is_null());

  // Fresh: nothing looked up, but remembered under the key all the same.
  Result<json::value> fresh = call("agent.open", {{"agent", "claude_code"},
                                                  {"root", folder_},
                                                  {"resume_key", hex_key()},
                                                  {"fresh_session", true}});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->at("session_id").is_null());
  ASSERT_TRUE(call("agent.remember", {{"id", fresh->at("id")}, {"session_id", "second"}}));
  EXPECT_EQ(
      app::settings_of(app_.app()).load_settings_or_default().coding_sessions.at(0).session_id,
      "second");

  // Keys that are not 64 hexadecimal characters give the session no key.
  for (const std::string& key : {hex_key('a', 63), hex_key('a', 65), hex_key('g')}) {
    Result<json::value> ignored =
        call("agent.open", {{"agent", "claude_code"}, {"root", folder_}, {"resume_key", key}});
    ASSERT_TRUE(ignored) << key;
    EXPECT_TRUE(ignored->at("session_id").is_null());
    EXPECT_TRUE(call("agent.remember", {{"id", ignored->at("id")}, {"session_id", "x"}}));
    ASSERT_TRUE(call("agent.close", {{"id", ignored->at("id")}}));
  }
  EXPECT_EQ(app::settings_of(app_.app()).load_settings_or_default().coding_sessions.size(), 1u);
}

TEST_F(AgentSessions, ARememberedSessionIdIsOneTo128LettersDigitsUnderscoresOrHyphens) {
  const std::string id = open(folder_, {{"resume_key", hex_key()}});
  for (const json::value& bad : {json::value(std::string(129, 'a')), json::value("a.b"),
                                 json::value("a b"), json::value(""), json::value(7)}) {
    EXPECT_EQ(error_of(call("agent.remember", {{"id", id}, {"session_id", bad}})),
              (Error{"That session identifier is not valid.", ErrorKind::kDenied}))
        << json::serialize(bad);
  }
  EXPECT_TRUE(call("agent.remember", {{"id", id}, {"session_id", std::string(128, 'Z')}}));
}

// -- Closing and stopping -----------------------------------------------------------------

TEST_F(AgentSessions, ACloseKillsTheAdapterAndEverythingItStarted) {
  const std::string id = open();
  send(id, {{"child", true}});
  ASSERT_TRUE(testing::wait_until([&] { return records("child").size() == 1; }));
  const int adapter = app_.adapter_pids().at(0);
  const int child = static_cast<int>(records("child")[0].at("pid").as_int64());
  ASSERT_TRUE(testing::process_running(adapter));
  ASSERT_TRUE(testing::process_running(child));

  Result<json::value> closed = call("agent.close", {{"id", id}});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_null());
  EXPECT_TRUE(testing::wait_until(
      [&] { return !testing::process_running(adapter) && !testing::process_running(child); }));
  EXPECT_EQ(error_of(call("agent.poll", {{"id", id}})).kind, ErrorKind::kNotFound);
}

// A tool that starts a background helper and exits: the helper holds the adapter's output
// open, so its end of file comes only once the helper is gone too.
TEST_F(AgentSessions, AnAdapterEndingWhileAHelperHoldsItsOutputIsReportedWithTheHelperEnded) {
  struct Case {
    std::string name;
    json::object message;
    int exit;
  };
  const std::vector<Case> cases = {
      {"exits", {{"holder", true}, {"lines", 2}, {"exit", 5}}, 5},
      {"crashes", {{"holder", true}, {"lines", 2}, {"crash", true}}, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = open();
    send(id, c.message);
    const json::object ended = poll_exit(id, 0);
    EXPECT_EQ(ended.at("exit"), c.exit);
    EXPECT_EQ(ended.at("cursor"), 2);
    ASSERT_FALSE(records("holder").empty());
    const int holder = static_cast<int>(records("holder").back().at("pid").as_int64());
    EXPECT_FALSE(testing::process_running(holder)) << "the exit is told once the unit is gone";
    Result<json::value> closed = call("agent.close", {{"id", id}});
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->is_null());
  }
}

TEST_F(AgentSessions, StoppingEverySessionReturnsOnlyOnceTheAdaptersHaveEnded) {
  const std::string with_child = open();
  send(with_child, {{"child", true}});
  ASSERT_TRUE(testing::wait_until([&] { return records("child").size() == 1; }));
  const std::string other = open(app_.granted_folder("project2"));
  ASSERT_TRUE(testing::wait_until([&] { return app_.adapter_pids().size() == 2; }));
  std::vector<int> started = app_.adapter_pids();
  started.push_back(static_cast<int>(records("child")[0].at("pid").as_int64()));

  async::run(app_.device().runtime(), stop_all_agent_sessions(app_.app()));
  for (const int pid : started)
    EXPECT_FALSE(testing::process_running(pid)) << pid;
  EXPECT_EQ(error_of(call("agent.poll", {{"id", other}})).message, "That agent is not running.");
}

TEST_F(AgentSessions, AFolderStopEndsTheSessionsInsideItOnly) {
  std::filesystem::create_directories(folder_ + "/sub");
  const std::string sibling = app_.granted_folder("project2");
  const std::string in_folder = open();
  const std::string below = open(folder_ + "/sub");
  const std::string beside = open(sibling);
  ASSERT_TRUE(testing::wait_until([&] { return app_.adapter_pids().size() == 3; }));
  std::map<std::string, int> pid_in;
  for (const json::object& start : records("start"))
    pid_in[std::string(start.at("cwd").as_string())] = static_cast<int>(start.at("pid").as_int64());
  async::run(app_.device().runtime(), stop_agent_sessions_in_folder(app_.app(), folder_));

  for (const std::string& id : {in_folder, below})
    EXPECT_EQ(error_of(call("agent.poll", {{"id", id}})).message, "That agent is not running.");
  EXPECT_TRUE(call("agent.poll", {{"id", beside}}));
  EXPECT_TRUE(testing::wait_until([&] {
    return !testing::process_running(pid_in[folder_]) &&
           !testing::process_running(pid_in[folder_ + "/sub"]);
  }));
  EXPECT_TRUE(testing::process_running(pid_in[sibling]));
}

TEST_F(AgentSessions, RevokingTheFolderStopsItsSessions) {
  const std::string id = open();
  ASSERT_TRUE(testing::wait_until([&] { return app_.adapter_pids().size() == 1; }));
  // The routine store may refuse without a keychain; the folder goes all the same.
  (void)local_work::local_revoke(app_.app(), folder_);
  EXPECT_TRUE(testing::wait_until([&] {
    return error_of(call("agent.poll", {{"id", id}})).kind == ErrorKind::kNotFound;
  }));
  EXPECT_TRUE(
      testing::wait_until([&] { return !testing::process_running(app_.adapter_pids()[0]); }));
}

// A stop that comes while an open waits for its consent, with the folder still granted (granted
// again, or a stop of everything before the grants are cleared): the open starts no agent.
TEST_F(AgentSessions, AnOpenOvertakenByAStopLeavesNoSessionAndNoAdapter) {
  struct Case {
    std::string name;
    std::function<boost::asio::awaitable<void>()> stop;
  };
  const std::vector<Case> cases = {
      {"the folder", [&] { return stop_agent_sessions_in_folder(app_.app(), folder_); }},
      {"everything", [&] { return stop_all_agent_sessions(app_.app()); }},
  };
  for (const Case& c : cases) {
    app_.held_answers().hold();
    app_.dialogs().script(testing::kAllowFolder);
    auto opening = std::async(std::launch::async, [&] {
      return call("agent.open", {{"agent", "codex"}, {"root", folder_}});
    });
    const std::size_t shown = app_.dialogs().records().size() + 1;
    ASSERT_TRUE(testing::wait_until([&] { return app_.dialogs().records().size() == shown; }));
    async::run(app_.device().runtime(), c.stop());
    app_.held_answers().release();
    EXPECT_EQ(error_of(opening.get()),
              (Error{"The agent was stopped before it started.", ErrorKind::kDenied}))
        << c.name;
    // Forget the consent again, so the next case asks too.
    ASSERT_TRUE(
        app::settings_of(app_.app()).add_local_grant(folder_, settings::Grant::Mode::kFullAccess));
  }
  for (const int pid : app_.adapter_pids())
    EXPECT_TRUE(testing::wait_until([&] { return !testing::process_running(pid); }));
  // Every slot was given back.
  for (int i = 0; i < 8; ++i)
    open();
}

}  // namespace
}  // namespace tellune::agents
