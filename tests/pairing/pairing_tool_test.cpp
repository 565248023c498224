// Pairing and unlinking as the console's settings page asks for them: `tellune-dev ipc` as a
// child process, through the real command table, permission sets and console grant, with the
// consent dialog answered by `--answer`. Each call is a fresh copy of the application, so what
// one call leaves in the keyring is what the next one finds.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "src/app/session_store.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/keyring_daemon.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::device {
namespace {

namespace json = boost::json;
using testing::journal_fingerprint;

// Entered before any thread starts, so that the tool's copies see the disks a test mounts.
const std::optional<std::string> kNoPrivateMounts = testing::enter_private_mounts();

constexpr char kConsentTitle[] = "Let your agents work on this computer?";

// What one call printed: its dialogs and its reply, and its standard error.
struct ToolCall {
  std::vector<json::object> dialogs;
  json::value reply;
  std::string err;
};

class PairingToolTest : public ::testing::Test {
 protected:
  PairingToolTest() { save_server(server_.url()); }

  void save_server(const std::string& url) {
    const auto saved = testing::run_dev_tool(
        {"settings", "set", "set_server_url", "[\"" + url + "\",\"server\"]"}, home_.path());
    ASSERT_EQ(saved.code, 0) << saved.err;
    server_url_ = url;
  }

  // One command from the saved server's settings page, the person choosing `answers` in the
  // dialogs it shows.
  ToolCall call(const std::string& command, const std::string& args,
                const std::vector<std::string>& answers = {},
                std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"ipc", command, args, "--origin",
                                     server_url_ + "settings/profile"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& answer : answers) {
      argv.push_back("--answer");
      argv.push_back(answer);
    }
    const testing::DevToolRun run = testing::run_dev_tool(argv, home_.path());
    const testing::IpcOutput printed = testing::read_ipc_output(run);
    ToolCall out;
    out.err = run.err;
    EXPECT_TRUE(printed.reply) << run.err;
    if (!printed.reply)
      return out;
    EXPECT_TRUE(printed.other.empty()) << "unexpected line " << printed.other.front();
    for (const std::string& dialog : printed.dialogs)
      out.dialogs.push_back(json::parse(dialog).as_object());
    out.reply = *printed.reply;
    EXPECT_EQ(run.code, out.reply.at("ok").as_bool() ? 0 : 1);
    return out;
  }

  ToolCall link(const std::string& code, const std::vector<std::string>& answers,
                std::vector<std::string> options = {}) {
    return call("device_link", json::serialize(json::object{{"code", code}}), answers,
                std::move(options));
  }

  static json::value error(const std::string& text) {
    return json::object{{"ok", false}, {"error", text}};
  }
  static json::value value(json::value v) { return json::object{{"ok", true}, {"value", v}}; }

  // The saved server's origin: its address without the closing slash.
  std::string origin() const { return server_url_.substr(0, server_url_.size() - 1); }
  std::filesystem::path config() const { return home_ / "config" / "com.brisca.tellune"; }

  // The link an earlier run left: a session the server issued, stored, with a folder shared and
  // whole-computer access given under it.
  void link_with_access() {
    const testing::IssuedSession issued = server_.open_session();
    ASSERT_TRUE(app::SessionStore(*store_).save_device_session(
        server_url_, app::TokenPair{issued.access_token, issued.refresh_token}));
    const auto shared = testing::run_dev_tool(
        {"settings", "set", "add_local_grant",
         json::serialize(json::array{(home_ / "project").string(), "read_only"})},
        home_.path());
    ASSERT_EQ(shared.code, 0) << shared.err;
    home_.write(
        "config/com.brisca.tellune/computer-access.json",
        json::serialize(json::array{json::object{{"id", "0b7e1c2a-5d4f-4e3b-9a8c-7f6e5d4c3b2a"},
                                                 {"root", home_.path().string()},
                                                 {"origin", origin()},
                                                 {"conversation_id", nullptr},
                                                 {"agent_id", "agent-7"},
                                                 {"agent_name", "Builder"}}}));
  }

  // A routine of the linked account allowed, read only, in a folder of its own.
  void allow_routine() {
    const json::object session = server_.sessions().back().as_object();
    const std::filesystem::path root = home_ / "routine";
    std::filesystem::create_directories(root);
    const json::object request{
        {"organization_id", "3a7b9c1d-2e4f-4a6b-8c0d-1e2f3a4b5c6d"},
        {"routine_id", "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
        {"user_id", session.at("sub")},
        {"device_id", session.at("sid")},
        {"name", "Nightly notes"},
        {"root", std::filesystem::canonical(root).string()},
        {"operations", {{"read", true}, {"write", false}, {"execute", false}}}};
    const ToolCall allowed = call(
        "routine_allow", json::serialize(json::object{{"request", request}}), {"Allow routine"});
    ASSERT_EQ(allowed.reply.at("ok"), true) << allowed.reply << allowed.err;
  }

  // Whether any grant of the link is still on disk.
  // Whether a grant is stored: a store that is missing or holds an empty list holds none.
  bool access_on_disk() const {
    const auto holds = [&](const char* name) {
      const std::filesystem::path store = config() / name;
      return std::filesystem::exists(store) && testing::read_file(store) != "[]";
    };
    const json::value settings = json::parse(testing::read_file(config() / "server.json"));
    return holds("computer-access.json") || holds("routine-access.json") ||
           !settings.at("local_grants").as_array().empty();
  }

  std::optional<std::string> entry(std::string_view prefix) {
    Result<std::optional<std::string>> secret =
        store_->load("Tellune", std::string(prefix) + origin());
    EXPECT_TRUE(secret) << secret.error().message;
    return secret ? *secret : std::nullopt;
  }

  testing::TempDir home_;
  testing::TempDir dir_;
  testing::FakeMorvik server_{dir_ / "morvik"};
  std::string server_url_;
  std::shared_ptr<platform::CredentialStore> store_ = platform::system_credential_store();
};

TEST_F(PairingToolTest, RefusedCodesAndDeclinedConsentLinkNothing) {
  server_.add_pairing_code("EXPIRED", "expired");
  server_.add_pairing_code("USED", "used");
  server_.add_pairing_code("FRESH", "valid", "ana@example.com");
  struct Case {
    std::string code;
    std::vector<std::string> answers;
    std::string error;
    // The dialog's answer as recorded; none when no dialog may open.
    std::optional<json::value> dialog;
  };
  const std::string refused = "That code has expired or was already used. Try again.";
  const std::vector<Case> cases = {
      {"EXPIRED", {"Allow"}, refused, std::nullopt},
      {"USED", {"Allow"}, refused, std::nullopt},
      {"UNKNOWN", {"Allow"}, refused, std::nullopt},
      {"FRESH", {"Cancel"}, "Not linked.", json::value("Cancel")},
      // The dialog closed without a choice.
      {"FRESH", {}, "Not linked.", json::value(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const int before = static_cast<int>(server_.journal().size());
    const ToolCall called = link(c.code, c.answers);
    EXPECT_EQ(called.reply, error(c.error));
    ASSERT_EQ(called.dialogs.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      EXPECT_EQ(called.dialogs[0].at("title"), kConsentTitle);
      EXPECT_EQ(called.dialogs[0].at("buttons"), json::parse(R"(["Allow","Cancel"])"));
      EXPECT_EQ(called.dialogs[0].contains("answer") ? called.dialogs[0].at("answer")
                                                     : json::value(nullptr),
                *c.dialog);
    }
    // Nothing past the preview: no code redeemed, no session made.
    EXPECT_EQ(testing::request_lines(server_.requests(before)),
              (std::vector<std::string>{"GET /api/public/endpoints",
                                        "POST /api/v1/auth/pairing-codes/preview"}));
  }
  EXPECT_TRUE(server_.sessions().empty());
  EXPECT_EQ(entry("device:"), std::nullopt);
  EXPECT_FALSE(server_.journal_contains("FRESH"));
}

TEST_F(PairingToolTest, AllowLinksAndTheNextCopyFindsTheLinkUntilItIsUnlinked) {
  server_.add_pairing_code("K7-PAIR", "valid", "ana@example.com");
  const ToolCall linked = link("K7-PAIR", {"Allow"});
  ASSERT_EQ(linked.reply.at("ok"), true) << linked.reply << linked.err;
  ASSERT_EQ(linked.dialogs.size(), 1u);
  EXPECT_EQ(linked.dialogs[0].at("text"),
            "Agents of ana@example.com on 127.0.0.1 will be able to work on this computer when "
            "you choose \"This computer\" in a chat - in the folder you pick, as the mode you "
            "pick allows.");

  const std::vector<json::object> requests = server_.requests();
  ASSERT_GE(requests.size(), 4u);
  const std::vector<std::string> order = testing::request_lines(requests);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{
                "GET /api/public/endpoints", "POST /api/v1/auth/pairing-codes/preview",
                "POST /api/v1/auth/pairing-codes/redeem", "PUT /api/v1/sessions/current/app"}));
  const std::string code = R"({"code":")" + journal_fingerprint("K7-PAIR") + R"("})";
  EXPECT_EQ(requests[1].at("body"), json::parse(code));
  EXPECT_EQ(requests[2].at("body"), json::parse(code));
  EXPECT_EQ(requests[3].at("body"), json::parse(R"({"platform":"linux","version":"0.2.0"})"));

  const json::object session = server_.sessions().back().as_object();
  const json::value identity = json::object{
      {"origin", origin()}, {"user_id", session.at("sub")}, {"device_id", session.at("sid")}};
  EXPECT_EQ(linked.reply.at("value").at("linked"), true);
  EXPECT_EQ(linked.reply.at("value").at("identity"), identity);

  // A later copy of the application reads the link from the keyring.
  const ToolCall status = call("device_status", "{}");
  EXPECT_EQ(status.reply.at("value").at("linked"), true);
  EXPECT_EQ(status.reply.at("value").at("identity"), identity);

  const ToolCall unlinked = call("device_unlink", "{}");
  EXPECT_EQ(unlinked.reply,
            value(json::parse(R"({"linked":false,"connected":false,"identity":null})")));
  EXPECT_TRUE(server_.sessions().back().as_object().at("revoked").as_bool());
  EXPECT_EQ(entry("device:"), std::nullopt);
  EXPECT_EQ(entry("device-identity:"), std::nullopt);

  const std::size_t before = server_.requests().size();
  EXPECT_EQ(call("device_unlink", "{}").reply.at("ok"), true);
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_FALSE(server_.journal_contains("K7-PAIR"));
}

// The code's preview is held longer than the tool's ten seconds by default.
TEST_F(PairingToolTest, ALinkSlowerThanTheDefaultWaitIsDrivenWholeWithALongerTimeout) {
  server_.add_pairing_code("SLOW", "valid", "ana@example.com");
  server_.override_endpoint("preview", {{"delay", 12}});
  const ToolCall linked = link("SLOW", {"Allow"}, {"--timeout", "60"});
  EXPECT_EQ(linked.reply.at("ok"), true) << linked.reply << linked.err;

  server_.add_pairing_code("SLOWER", "valid", "ana@example.com");
  server_.override_endpoint("preview", {{"delay", 5}});
  const ToolCall given_up = link("SLOWER", {"Allow"}, {"--timeout", "1"});
  EXPECT_EQ(given_up.reply, error("The command device_link gave no reply in time."));

  for (const std::string wrong : {"0", "-3", "1.5", "soon", ""}) {
    const testing::DevToolRun run =
        testing::run_dev_tool({"ipc", "device_status", "{}", "--timeout", wrong}, home_.path());
    EXPECT_EQ(run.code, 2) << wrong;
    EXPECT_TRUE(run.err.starts_with("usage: tellune-dev ipc")) << wrong << ": " << run.err;
  }
}

TEST_F(PairingToolTest, AFailedRegistrationGivesTheNewSessionBack) {
  server_.add_pairing_code("K1");
  server_.fail_next("registration", 503);
  const ToolCall called = link("K1", {"Allow"});
  EXPECT_EQ(called.reply, error("The server refused to register this app (status 503)."));
  const json::object session = server_.sessions().back().as_object();
  EXPECT_TRUE(session.at("revoked").as_bool());
  const std::vector<json::object> requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(testing::request_lines(requests).back(), "POST /api/v1/auth/logout");
  EXPECT_EQ(
      requests.back().at("body"),
      (json::object{{"refresh_token",
                     journal_fingerprint(std::string(session.at("refresh_token").as_string()))}}));
  EXPECT_EQ(entry("device:"), std::nullopt);
  EXPECT_EQ(entry("device-identity:"), std::nullopt);
}

TEST_F(PairingToolTest, UnlinkWithTheServerDownWritesOneLineAndDeletesBothEntries) {
  save_server(testing::closed_loopback_url());
  // The entries of a session the server had issued, stored by an earlier run.
  const testing::IssuedSession issued = server_.open_session();
  ASSERT_TRUE(app::SessionStore(*store_).save_device_session(
      server_url_, app::TokenPair{issued.access_token, issued.refresh_token}));
  ASSERT_TRUE(entry("device-identity:"));

  const ToolCall unlinked = call("device_unlink", "{}");
  EXPECT_EQ(unlinked.reply.at("ok"), true);
  EXPECT_EQ(unlinked.err,
            "Could not revoke the device session: The server did not say where its API is.\n");
  EXPECT_EQ(entry("device:"), std::nullopt);
  EXPECT_EQ(entry("device-identity:"), std::nullopt);
}

// A keyring that cannot delete the session does not make an unlink a success: the access goes
// all the same, the answer says that the session stays, and it does stay, still valid, until
// the person unlinks again.
TEST_F(PairingToolTest, AnUnlinkTheKeyringCannotFinishTakesAccessBackAndSaysTheSessionStays) {
  const std::string stays =
      "Access to this computer was taken back, but its device session could not be deleted: ";
  std::optional<testing::RestartedKeyring> restarted;
  struct Case {
    std::string name;
    // Spoils the keyring for the unlink while what it gives lives.
    std::function<std::shared_ptr<void>()> spoil;
    // How the answer goes on after `stays`.
    std::string cause;
  };
  const std::vector<Case> cases = {
      // A hung daemon: the first call that does not answer in time ends the keychain's part,
      // well before a chain of bounded calls would.
      {"stopped", [] { return std::make_shared<testing::StoppedKeyring>(); },
       "The keychain did not answer in time."},
      {"absent",
       [] {
         testing::end_keyring_daemon();
         return nullptr;
       },
       "The keychain cannot be opened: The keyring cannot be reached"},
      {"locked",
       [] {
         testing::lock_keyring();
         return nullptr;
       },
       "The keychain cannot be opened: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_with_access();
    // Its digest is rewritten by the unlink, through the keychain calls of the same bound.
    allow_routine();
    ASSERT_TRUE(access_on_disk());
    const std::optional<std::string> session = entry("device:");
    const int before = static_cast<int>(server_.requests().size());
    ToolCall unlinked;
    {
      const std::shared_ptr<void> spoiled = c.spoil();
      // Two bounds of the keychain: more than one call needs, far less than a chain of them.
      unlinked = call("device_unlink", "{}", {}, {"--timeout", "10"});
    }
    ASSERT_EQ(unlinked.reply.at("ok"), false) << unlinked.reply;
    EXPECT_TRUE(unlinked.reply.at("error").as_string().starts_with(stays + c.cause))
        << unlinked.reply;
    EXPECT_FALSE(access_on_disk());
    EXPECT_EQ(testing::request_lines(server_.requests(before)), std::vector<std::string>{});
    EXPECT_FALSE(server_.sessions().back().as_object().at("revoked").as_bool());

    // Back to a keyring that answers: the session is there as the answer said, and the
    // computer is still linked with it.
    if (c.name != "stopped")
      restarted.emplace(testing::RestartedKeyring::Unlock::kWithPassword);
    EXPECT_EQ(entry("device:"), session);
    EXPECT_TRUE(entry("device-identity:"));
    EXPECT_EQ(call("device_status", "{}").reply.at("value").at("linked"), true);
  }
}

// On a full disk the grants' own stores are removed, which needs no room and frees the room the
// one rewrite, of the settings, needs: the unlink then leaves nothing of the link stored. Where
// the settings alone hold a grant no room is freed, and the answer says what stays.
TEST_F(PairingToolTest, AnUnlinkOnAFullDiskLeavesWhatItsAnswerSays) {
  if (kNoPrivateMounts)
    GTEST_SKIP() << *kNoPrivateMounts;
  struct Case {
    std::string name;
    // Gives the link its grants; the disk is filled after.
    std::function<void()> grant;
    // The answer's error; none for a success.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"grants in their stores",
       [&] {
         link_with_access();
         allow_routine();
       },
       std::nullopt},
      {"a folder in the settings only",
       [&] {
         link_with_access();
         std::filesystem::remove(config() / "computer-access.json");
       },
       "This computer was unlinked, but not all of its access could be taken back: Cannot write " +
           (config() / "server.json").string() + ": No space left on device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::SmallDisk disk(home_.path());
    save_server(server_url_);
    c.grant();
    ASSERT_TRUE(access_on_disk());
    const std::string settings = testing::read_file(config() / "server.json");
    disk.fill();

    const ToolCall unlinked = call("device_unlink", "{}");
    // The session is ended either way: given back at the server, gone from the keyring.
    EXPECT_TRUE(server_.sessions().back().as_object().at("revoked").as_bool());
    EXPECT_EQ(entry("device:"), std::nullopt);
    EXPECT_EQ(entry("device-identity:"), std::nullopt);
    if (!c.error) {
      EXPECT_EQ(unlinked.reply,
                value(json::parse(R"({"linked":false,"connected":false,"identity":null})")));
      EXPECT_FALSE(access_on_disk());
      continue;
    }
    EXPECT_EQ(unlinked.reply, error(*c.error));
    EXPECT_EQ(testing::read_file(config() / "server.json"), settings);

    // With room again, unlinking once more takes back what stayed.
    disk.make_room();
    EXPECT_EQ(call("device_unlink", "{}").reply.at("ok"), true);
    EXPECT_FALSE(access_on_disk());
  }
}

TEST_F(PairingToolTest, PairingWithAStoppedKeyringAnswersWithinTwoBoundsAndRedeemsNothing) {
  server_.add_pairing_code("K-HUNG", "valid", "ana@example.com");
  const int before = static_cast<int>(server_.requests().size());
  ToolCall linked;
  {
    const testing::StoppedKeyring stopped;
    linked = link("K-HUNG", {"Allow"}, {"--timeout", "10"});
  }
  EXPECT_EQ(linked.reply,
            error("This computer was not linked: The keychain did not answer in time."));
  // Asked before the server is: no dialog, no request, no code spent.
  EXPECT_TRUE(linked.dialogs.empty());
  EXPECT_EQ(testing::request_lines(server_.requests(before)), std::vector<std::string>{});
  EXPECT_TRUE(server_.sessions().empty());
  EXPECT_EQ(entry("device:"), std::nullopt);
}

// A keyring that stores the new session only after the application's bound: the pairing answers
// that the keychain did not answer in time and logs the session out at the server, and what the
// keyring stores late is removed after it, so the computer never counts as linked with a
// session the server no longer has.
TEST_F(PairingToolTest, ASessionTheKeyringStoresAfterTheBoundIsRemovedOnceStored) {
  server_.add_pairing_code("K-SLOW", "valid", "ana@example.com");
  ToolCall linked;
  {
    // Longer than the application's bound of five seconds.
    testing::SlowKeyring slow(std::chrono::seconds(8));
    linked = link("K-SLOW", {"Allow"});
    slow.wait_saved();
  }
  EXPECT_EQ(linked.reply, error("The keychain did not answer in time."));
  ASSERT_EQ(server_.sessions().size(), 1u);
  EXPECT_TRUE(server_.sessions().back().as_object().at("revoked").as_bool());
  EXPECT_EQ(entry("device:"), std::nullopt);
  EXPECT_EQ(entry("device-identity:"), std::nullopt);
  EXPECT_EQ(call("device_status", "{}").reply,
            value(json::parse(R"({"linked":false,"connected":false,"identity":null})")));

  // A pairing right after links as usual; the late removal took only the session it stored.
  server_.add_pairing_code("K-NEXT", "valid", "ana@example.com");
  EXPECT_EQ(link("K-NEXT", {"Allow"}).reply.at("ok"), true);
  EXPECT_TRUE(entry("device:"));
  EXPECT_EQ(call("device_status", "{}").reply.at("value").at("linked"), true);
}

}  // namespace
}  // namespace tellune::device
