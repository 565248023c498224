// desktop_activity from the outside: `tellune-dev ipc` as a child process, called as a page of
// the saved server in the console window would call it, through the real dispatcher.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/dev_tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::companion {
namespace {

namespace json = boost::json;
using testing::run_dev_tool;

constexpr char kServer[] = "http://127.0.0.1:4100/";
constexpr char kOrigin[] = "http://127.0.0.1:4100";
constexpr char kServerPage[] = "http://127.0.0.1:4100/chat";
constexpr char kId[] = "0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60";

json::object entry_with(json::object changed = {}) {
  json::object out{{"id", kId}, {"title", "Đang chạy"}, {"path", "/chat/1"}};
  for (auto& [key, value] : changed)
    out[key] = value;
  return out;
}

json::array entries(std::size_t count, const json::object& one) {
  json::array out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(one);
  return out;
}

class ActivityTool : public ::testing::Test {
 protected:
  void save_server() {
    const auto saved = run_dev_tool(
        {"settings", "set", "set_server_url", std::string("[\"") + kServer + "\",\"server\"]"},
        home_.path());
    ASSERT_EQ(saved.code, 0) << saved.err;
  }

  // The call's output; `args` gets the server's origin unless it names its own.
  testing::IpcOutput publish(json::object args, const std::string& page = kServerPage) {
    if (!args.contains("origin"))
      args["origin"] = kOrigin;
    const testing::DevToolRun run = run_dev_tool(
        {"ipc", "desktop_activity", json::serialize(args), "--origin", page}, home_.path());
    testing::IpcOutput out = testing::read_ipc_output(run);
    EXPECT_TRUE(out.reply) << run.err;
    return out;
  }
  json::value reply(json::object args) {
    const testing::IpcOutput out = publish(std::move(args));
    return out.reply.value_or(nullptr);
  }

  static json::value refused(const std::string& text) {
    return json::object{{"ok", false}, {"error", text}};
  }

  testing::TempDir home_;
};

TEST_F(ActivityTool, EachCheckRefusesWithItsOwnText) {
  save_server();
  const json::value ok = json::object{{"ok", true}, {"value", nullptr}};
  const std::string bad_entry = "Invalid activity entry.";
  const std::string tab_path = "/\t/evil.example";
  struct Case {
    std::string name;
    json::object args;
    json::value want;
  };
  const std::vector<Case> cases = {
      {"thirty", {{"entries", entries(30, entry_with())}}, ok},
      {"thirty-one, whatever else is wrong",
       {{"entries", entries(31, entry_with({{"id", "x"}}))}, {"origin", "https://other.example"}},
       refused("Too many activity entries.")},
      {"id not a uuid",
       {{"entries", {entry_with({{"id", "0b7c3a1e"}})}}},
       refused("Invalid activity id.")},
      {"braced id",
       {{"entries", {entry_with({{"id", "{0B7C3A1E-2F4D-4C6B-9A8E-1D2C3B4A5F60}"}})}}},
       ok},
      {"urn id",
       {{"entries", {entry_with({{"id", "urn:uuid:0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60"}})}}},
       ok},
      {"simple id", {{"entries", {entry_with({{"id", "0b7c3a1e2f4d4c6b9a8e1d2c3b4a5f60"}})}}}, ok},
      {"path /", {{"entries", {entry_with({{"path", "/"}})}}}, ok},
      {"path empty", {{"entries", {entry_with({{"path", ""}})}}}, refused(bad_entry)},
      {"path relative", {{"entries", {entry_with({{"path", "chat"}})}}}, refused(bad_entry)},
      {"path //",
       {{"entries", {entry_with({{"path", "//evil.example/chat"}})}}},
       refused(bad_entry)},
      {"path backslash", {{"entries", {entry_with({{"path", "/chat\\1"}})}}}, refused(bad_entry)},
      {"path ://",
       {{"entries", {entry_with({{"path", "/r?to=https://evil.example"}})}}},
       refused(bad_entry)},
      {"path tab", {{"entries", {entry_with({{"path", tab_path}})}}}, refused(bad_entry)},
      {"path line feed",
       {{"entries", {entry_with({{"path", "/\n/evil.example"}})}}},
       refused(bad_entry)},
      {"path space", {{"entries", {entry_with({{"path", "/a b"}})}}}, refused(bad_entry)},
      {"path DEL", {{"entries", {entry_with({{"path", "/a\x7f"}})}}}, refused(bad_entry)},
      {"path 512 bytes", {{"entries", {entry_with({{"path", "/" + std::string(511, 'p')}})}}}, ok},
      {"path 513 bytes",
       {{"entries", {entry_with({{"path", "/" + std::string(512, 'p')}})}}},
       refused(bad_entry)},
      {"title 1024 bytes", {{"entries", {entry_with({{"title", std::string(1024, 't')}})}}}, ok},
      {"title 1025 bytes",
       {{"entries", {entry_with({{"title", std::string(1025, 't')}})}}},
       refused(bad_entry)},
      // 342 characters, 1026 bytes: the limit counts bytes.
      {"title 342 three-byte characters",
       {{"entries",
         {entry_with({{"title",
                       [] {
                         std::string s;
                         for (int i = 0; i < 342; ++i)
                           s += "ệ";
                         return s;
                       }()}})}}},
       refused(bad_entry)},
      {"stop conversation",
       {{"entries", {entry_with({{"stop_conversation", "c-1"}})}}},
       refused("Invalid conversation id.")},
      {"conversation",
       {{"entries", json::array()}, {"conversationId", "c-1"}},
       refused("Invalid conversation id.")},
      {"no origin",
       {{"entries", json::array()}, {"origin", nullptr}},
       refused("Activity belongs to another server.")},
      {"another origin",
       {{"entries", json::array()}, {"origin", "http://127.0.0.1:4101"}},
       refused("Activity belongs to another server.")},
      {"origin with a slash",
       {{"entries", json::array()}, {"origin", "http://127.0.0.1:4100/"}},
       refused("Activity belongs to another server.")},
      {"account",
       {{"entries", json::array()}, {"accountId", "a-1"}},
       refused("Invalid account context.")},
      {"organization",
       {{"entries", json::array()}, {"organizationId", "o-1"}},
       refused("Invalid account context.")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reply(c.args), c.want) << c.name;
}

TEST_F(ActivityTool, ANewQuestionIsToldToTheConsoleWithItsAccount) {
  save_server();
  const json::object question = entry_with({{"question", true}});
  const testing::IpcOutput told =
      publish({{"entries", {question}},
               {"accountId", "11111111-2222-4333-8444-555555555555"},
               {"organizationId", "66666666-7777-4888-9999-aaaaaaaaaaaa"}});
  EXPECT_EQ(
      told.events,
      std::vector<std::string>{
          R"(main desktop:question {"account":"11111111-2222-4333-8444-555555555555","organization":"66666666-7777-4888-9999-aaaaaaaaaaaa","title":"Đang chạy","path":"/chat/1"})"});
  const testing::IpcOutput untold =
      publish({{"entries", {question}}, {"accountId", "11111111-2222-4333-8444-555555555555"}});
  EXPECT_TRUE(untold.events.empty());
  EXPECT_EQ(untold.reply, json::parse(R"({"ok":true,"value":null})"));
}

}  // namespace
}  // namespace tellune::companion
