// The routine commands from the outside: `tellune-dev ipc` as a child process, called as the
// console page would, and `tellune-dev call` as the server's agents would, with the device
// session in the real keyring of the test's session.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/credential_store.hpp"
#include "src/app/session_store.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/keyring_daemon.hpp"
#include "tests/support/routine_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::run_dev_tool;

constexpr const char* kServer = "http://127.0.0.1:4100/";
constexpr const char* kServerPage = "http://127.0.0.1:4100/dashboard";

class RoutineTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto saved = run_dev_tool(
        {"settings", "set", "set_server_url", std::string("[\"") + kServer + "\",\"server\"]"},
        home_.path());
    ASSERT_EQ(saved.code, 0) << saved.err;
    std::unique_ptr<platform::CredentialStore> keyring = platform::system_credential_store();
    ASSERT_TRUE(app::SessionStore(*keyring).save_device_session(
        kServer,
        {testing::made_access_token(testing::kRoutineUser, testing::kRoutineDevice), "refresh-1"}));
    fs::create_directories(home_ / "work");
  }

  testing::IpcOutput ipc(const std::string& command, const std::string& args,
                         std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"ipc", command, args, "--origin", kServerPage};
    argv.insert(argv.end(), options.begin(), options.end());
    const testing::DevToolRun run = run_dev_tool(argv, home_.path());
    testing::IpcOutput out = testing::read_ipc_output(run);
    EXPECT_TRUE(out.reply) << run.err;
    return out;
  }

  // The result frame `tellune-dev call` printed for one server call, without its id and type.
  json::object call(const std::string& op, const json::object& args) {
    const testing::DevToolRun run = run_dev_tool({"call", op, json::serialize(args)}, home_.path());
    EXPECT_EQ(run.code, 0) << run.err;
    if (run.lines.size() != 1) {
      ADD_FAILURE() << run.err;
      return {};
    }
    json::object frame = json::parse(run.lines[0]).as_object();
    frame.erase("id");
    frame.erase("type");
    return frame;
  }

  // `routine_allow` for a read-only routine in `root`, the person allowing it; the grant.
  json::object allow_routine(const std::string& root) {
    const std::string request =
        R"({"request":{"organization_id":")" + std::string(testing::kRoutineOrganization) +
        R"(","routine_id":"9B8A7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D","user_id":")" +
        std::string(testing::kRoutineUser) + R"(","device_id":")" +
        std::string(testing::kRoutineDevice) + R"(","name":"Nightly notes","root":)" +
        json::serialize(json::string(root)) +
        R"(,"operations":{"read":true,"write":false,"execute":false}}})";
    const testing::IpcOutput allowed = ipc("routine_allow", request, {"--answer", "Allow routine"});
    if (!allowed.reply || allowed.reply->at("ok") != true) {
      ADD_FAILURE() << (allowed.reply ? json::serialize(*allowed.reply) : "no reply");
      return {};
    }
    return allowed.reply->at("value").as_object();
  }

  testing::TempDir home_;
};

TEST_F(RoutineTool, APersonApprovesListsAndRevokesARoutine) {
  const std::string root = fs::canonical(home_ / "work").string();
  const std::string request =
      R"({"request":{"organization_id":")" + std::string(testing::kRoutineOrganization) +
      R"(","routine_id":"9B8A7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D","user_id":")" +
      std::string(testing::kRoutineUser) + R"(","device_id":")" +
      std::string(testing::kRoutineDevice) + R"(","name":"Nightly notes","root":)" +
      json::serialize(json::string(root)) +
      R"(,"operations":{"read":true,"write":false,"execute":false}}})";
  const testing::IpcOutput allowed = ipc("routine_allow", request, {"--answer", "Allow routine"});
  ASSERT_TRUE(allowed.reply);
  ASSERT_EQ(allowed.reply->at("ok"), true) << json::serialize(*allowed.reply);
  ASSERT_EQ(allowed.dialogs.size(), 1u);
  EXPECT_NE(allowed.dialogs[0].find("Allow this routine to work in this folder?"),
            std::string::npos);
  const json::object& grant = allowed.reply->at("value").as_object();
  EXPECT_EQ(grant.at("routine_id"), "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  EXPECT_EQ(grant.at("identity").at("origin"), "http://127.0.0.1:4100");
  EXPECT_EQ(grant.at("root"), json::string(root));

  const std::string account = R"("organizationId":")" + std::string(testing::kRoutineOrganization) +
                              R"(","userId":")" + std::string(testing::kRoutineUser) + R"(")";
  const testing::IpcOutput listed = ipc("routine_grants", "{" + account + "}");
  ASSERT_TRUE(listed.reply);
  EXPECT_EQ(listed.reply->at("value"), json::array({grant}));

  // The UUID readers take every form the UUID facility reads.
  std::string upper(grant.at("id").as_string());
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const testing::IpcOutput revoked =
      ipc("routine_revoke", R"({"id":")" + upper + R"(","organizationId":"{)" +
                                std::string(testing::kRoutineOrganization) +
                                R"(}","userId":"urn:uuid:)" + std::string(testing::kRoutineUser) +
                                R"("})");
  ASSERT_TRUE(revoked.reply);
  EXPECT_EQ(*revoked.reply, json::value({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(ipc("routine_grants", "{" + account + "}").reply->at("value"), json::array());

  const testing::IpcOutput refused = ipc("routine_allow", R"({"request":{"name":"x"}})");
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(refused.reply->at("error"),
            "invalid args `request` for command `routine_allow`: missing field `organization_id` "
            "in struct RoutineRequest");
}

// The server's routine calls, driven from outside: the grant the person gave through the console
// answers "routine.check" and a file call in its folder, and none answers before it exists.
TEST_F(RoutineTool, ARoutineGrantAnswersTheServersCallsThroughCall) {
  const std::string root = fs::canonical(home_ / "work").string();
  std::ofstream(home_ / "work" / "notes.txt") << "hello";
  auto scope = [](const json::value& grant_id) {
    return json::object{{"kind", "routine"},
                        {"grant_id", grant_id},
                        {"organization_id", testing::kRoutineOrganization},
                        {"routine_id", "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
                        {"user_id", testing::kRoutineUser},
                        {"device_id", testing::kRoutineDevice},
                        {"operations", {{"read", true}, {"write", false}, {"execute", false}}}};
  };
  auto check = [&](const json::value& grant_id) {
    return call("routine.check",
                {{"work_context", scope(grant_id)}, {"root", root}, {"mode", "read_only"}});
  };

  const json::object before = check("00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(before.at("ok"), false) << json::serialize(before);
  EXPECT_EQ(before.at("kind"), "denied") << json::serialize(before);

  const json::object grant = allow_routine(root);
  ASSERT_FALSE(grant.empty());
  EXPECT_EQ(check(grant.at("id")), json::object({{"ok", true}, {"value", {{"allowed", true}}}}));
  EXPECT_EQ(call("fs.read", {{"work_context", scope(grant.at("id"))},
                             {"root", root},
                             {"mode", "read_only"},
                             {"path", "notes.txt"}}),
            json::object({{"ok", true}, {"value", {{"data", "aGVsbG8="}}}}));
}

// A keyring that stores the new digest only after the application's bound: the approval answers
// the truth, that the keychain did not answer in time, and once the digest is stored the store
// reads as the list it names, never refused.
TEST_F(RoutineTool, ADigestStoredAfterTheBoundNamesItsListAndLocksNothingOut) {
  const std::string root = fs::canonical(home_ / "work").string();
  const json::object first = allow_routine(root);
  ASSERT_FALSE(first.empty());
  json::object second_request =
      json::parse(R"({"organization_id":")" + std::string(testing::kRoutineOrganization) +
                  R"(","routine_id":null,"name":"Every routine"})")
          .as_object();
  second_request["user_id"] = testing::kRoutineUser;
  second_request["device_id"] = testing::kRoutineDevice;
  second_request["root"] = root;
  second_request["operations"] = {{"read", true}, {"write", false}, {"execute", false}};
  {
    // Longer than the application's bound of five seconds.
    testing::SlowKeyring slow(std::chrono::seconds(8));
    const testing::IpcOutput late =
        ipc("routine_allow", json::serialize(json::object{{"request", second_request}}),
            {"--answer", "Allow routine"});
    ASSERT_TRUE(late.reply);
    EXPECT_EQ(*late.reply,
              json::parse(R"({"ok":false,"error":"The keychain did not answer in time."})"));
    slow.wait_saved();
  }
  const std::string account = R"({"organizationId":")" +
                              std::string(testing::kRoutineOrganization) + R"(","userId":")" +
                              std::string(testing::kRoutineUser) + R"("})";
  const testing::IpcOutput listed = ipc("routine_grants", account);
  ASSERT_TRUE(listed.reply);
  ASSERT_EQ(listed.reply->at("ok"), true) << json::serialize(*listed.reply);
  const json::array& grants = listed.reply->at("value").as_array();
  ASSERT_EQ(grants.size(), 2u) << json::serialize(grants);
  EXPECT_EQ(grants[0], first);
  EXPECT_EQ(grants[1].at("name"), "Every routine");
  EXPECT_EQ(grants[1].at("routine_id"), nullptr);

  // The next change settles the store on the list the digest named.
  const testing::IpcOutput revoked = ipc(
      "routine_revoke", R"({"id":")" + std::string(first.at("id").as_string()) +
                            R"(","organizationId":")" + std::string(testing::kRoutineOrganization) +
                            R"(","userId":")" + std::string(testing::kRoutineUser) + R"("})");
  ASSERT_TRUE(revoked.reply);
  EXPECT_EQ(revoked.reply->at("ok"), true) << json::serialize(*revoked.reply);
  const testing::IpcOutput left = ipc("routine_grants", account);
  ASSERT_TRUE(left.reply);
  ASSERT_EQ(left.reply->at("value").as_array().size(), 1u);
  EXPECT_EQ(left.reply->at("value").at(0), grants[1]);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(home_ / "config/com.brisca.tellune")) {
    if (entry.path().filename().string().starts_with("routine-access.json."))
      beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{});
}

// Two programs approving at the same moment, as tellune-dev beside the application: every
// approval one of them answered is in the store afterwards, and the store is never left refused
// (the file of one writer with the digest of the other).
TEST_F(RoutineTool, ProgramsApprovingAtOnceLoseNoApprovalAndLeaveTheStoreReadable) {
  constexpr int kPrograms = 2;
  constexpr int kRounds = 50;
  const std::string root = fs::canonical(home_ / "work").string();
  // Account-wide approvals: each adds a grant of its own.
  const json::object request{
      {"organization_id", testing::kRoutineOrganization},
      {"routine_id", nullptr},
      {"user_id", testing::kRoutineUser},
      {"device_id", testing::kRoutineDevice},
      {"name", "Every routine"},
      {"root", root},
      {"operations", {{"read", true}, {"write", false}, {"execute", false}}}};
  const std::string args = json::serialize(json::object{{"request", request}});
  const auto runs = testing::run_dev_tools_at_once(
      kPrograms, kRounds,
      [&](int, int) {
        return std::vector<std::string>{"ipc",       "routine_allow", args,           "--origin",
                                        kServerPage, "--answer",      "Allow routine"};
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
  const testing::IpcOutput listed =
      ipc("routine_grants", R"({"organizationId":")" + std::string(testing::kRoutineOrganization) +
                                R"(","userId":")" + std::string(testing::kRoutineUser) + R"("})");
  ASSERT_TRUE(listed.reply);
  ASSERT_EQ(listed.reply->at("ok"), true) << json::serialize(*listed.reply);
  std::set<std::string> stored;
  for (const json::value& grant : listed.reply->at("value").as_array())
    stored.insert(std::string(grant.at("id").as_string()));
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kPrograms * kRounds));
  EXPECT_EQ(stored, answered);
}

}  // namespace
}  // namespace tellune::local_work
