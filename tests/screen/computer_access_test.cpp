// Whole-computer consents in one application: the store's file as written and as read by hand,
// the check's order of refusals and the binding of an unbound consent, a server change while
// the consent dialog is open, and access taken back through a poisoned lock.

#include "src/screen/computer_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "framework/headless/headless_dialog.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/device/unlink.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::screen {
namespace {

namespace fs = std::filesystem;
using testing::DeviceApp;
using testing::read_file;

constexpr std::string_view kServer = "https://morvik.test:8443/dashboard";
constexpr std::string_view kOrigin = "https://morvik.test:8443";
constexpr std::string_view kConversationA = "0f5e3c1a-8d4b-4c2e-9a7f-1b2c3d4e5f60";
constexpr std::string_view kConversationB = "5d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
constexpr std::string_view kAgent = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";
constexpr std::string_view kOtherAgent = "b1b2c3d4-e5f6-4789-abcd-ef0123456789";

// One stored consent, written as the store writes it ("null" for an id or name left out).
std::string consent_text(std::string_view id, std::string_view root, std::string_view origin,
                         std::string_view conversation = "null", std::string_view agent = "null",
                         std::string_view name = "null") {
  const auto text = [](std::string_view value) {
    return boost::json::serialize(boost::json::string(value));
  };
  const auto optional = [&](std::string_view value) {
    return value == "null" ? std::string(value) : text(value);
  };
  return R"({"id":)" + text(id) + R"(,"root":)" + text(root) + R"(,"origin":)" + text(origin) +
         R"(,"conversation_id":)" + optional(conversation) + R"(,"agent_id":)" + optional(agent) +
         R"(,"agent_name":)" + optional(name) + "}";
}

class ComputerAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_server(std::string(kServer)); }

  fs::path store_path() const { return *computer_access_path(app_.app()); }
  void write_store(std::string_view text) const {
    fs::create_directories(store_path().parent_path());
    std::ofstream(store_path(), std::ios::binary) << text;
  }
  std::string stored() const { return read_file(store_path()); }

  std::vector<std::string> listed_ids() const {
    const auto listed = list_computer_grants(app_.app());
    EXPECT_TRUE(listed) << listed.error().message;
    std::vector<std::string> ids;
    for (const Consent& consent : listed.value_or(std::vector<Consent>{}))
      ids.push_back(consent.id);
    return ids;
  }

  // Leaves the Access lock poisoned, as a holder that failed inside would.
  void poison_access() const {
    try {
      const auto guard = access_state(app_.app()).lock();
      throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(access_state(app_.app()).poisoned());
  }

  DeviceApp app_{{.credentials = std::make_shared<platform::MemoryCredentialStore>()}};
};

TEST_F(ComputerAccessTest, StoreReadsWhatTheWriterWritesAndRefusesWhatItCannotTrust) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file at all
    // The ids listed, or the reason the file cannot be read.
    std::vector<std::string> ids;
    std::string unreadable;
  };
  const std::string here = std::string(kOrigin);
  const std::vector<Case> cases = {
      {"no file is an empty store", std::nullopt, {}, ""},
      {"an empty array", "[]", {}, ""},
      {"file order is kept",
       "[" + consent_text("b", "/h", here) + "," + consent_text("a", "/h", here) + "]",
       {"b", "a"},
       ""},
      {"another server's consent is not listed",
       "[" + consent_text("a", "/h", "https://other.test") + "," + consent_text("b", "/h", here) +
           "]",
       {"b"},
       ""},
      {"origins compare exactly", "[" + consent_text("a", "/h", here + "/") + "]", {}, ""},
      {"optional keys may be missing",
       R"([{"id":"a","root":"/h","origin":")" + here + R"(","extra":[1,{"x":null}]}])",
       {"a"},
       ""},
      {"an element may be given as its values in order",
       R"([["a","/h",")" + here + R"(",null,null,"Ana"]])",
       {"a"},
       ""},
      {"a zero-byte file is not an empty store", "", {}, "Cannot read computer consents: "},
      {"root is required",
       R"([{"id":"a","origin":")" + here + R"("}])",
       {},
       "Cannot read computer consents: "},
      {"a key given twice",
       R"([{"id":"a","id":"b","root":"/h","origin":")" + here + R"("}])",
       {},
       "Cannot read computer consents: "},
      {"a value of the wrong type",
       R"([{"id":"a","root":"/h","origin":")" + here + R"(","agent_id":7}])",
       {},
       "Cannot read computer consents: "},
      {"not an array", consent_text("a", "/h", here), {}, "Cannot read computer consents: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store_path());
    if (c.file)
      write_store(*c.file);
    const auto listed = list_computer_grants(app_.app());
    if (!c.unreadable.empty()) {
      ASSERT_FALSE(listed);
      EXPECT_THAT(listed.error().message, ::testing::StartsWith(c.unreadable));
      // Every change but clearing refuses a store it cannot read, and leaves it alone.
      EXPECT_FALSE(revoke_computer_grant(app_.app(), "a"));
      EXPECT_EQ(
          check_computer_grant(app_.app(), boost::json::object{{"computer_grant", "a"},
                                                               {"root", "/h"},
                                                               {"conversation_id", kConversationA},
                                                               {"mode", "full_access"}}),
          Result<void>(fail(listed.error())));
      EXPECT_EQ(stored(), *c.file);
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed_ids(), c.ids);
  }
}

TEST_F(ComputerAccessTest, RevokeRemovesEveryCopyOfAnIdAndKeepsTheRestInOrder) {
  const std::string here = std::string(kOrigin);
  const std::string elsewhere =
      consent_text("x", "/h", "https://other.test", "null", std::string(kAgent));
  write_store("[" + consent_text("a", "/h", here) + "," + elsewhere + "," +
              consent_text("b", "/h", here, std::string(kConversationA)) + "," +
              consent_text("a", "/h", here, "null", std::string(kAgent), "Ana") + "]");

  ASSERT_TRUE(revoke_computer_grant(app_.app(), "a"));
  EXPECT_EQ(stored(), "[" + elsewhere + "," +
                          consent_text("b", "/h", here, std::string(kConversationA)) + "]");
  // An unknown id rewrites the store unchanged; ids compare exactly.
  ASSERT_TRUE(revoke_computer_grant(app_.app(), "B"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"b"});
  // Any stored id can be revoked, whichever server it belongs to.
  ASSERT_TRUE(revoke_computer_grant(app_.app(), "x"));
  EXPECT_EQ(stored(), "[" + consent_text("b", "/h", here, std::string(kConversationA)) + "]");
}

TEST_F(ComputerAccessTest, WithoutAFileRevokingWritesAnEmptyStoreAndClearingReplacesDamage) {
  ASSERT_FALSE(fs::exists(store_path()));
  ASSERT_TRUE(revoke_computer_grant(app_.app(), "nothing"));
  EXPECT_EQ(stored(), "[]");

  write_store("{not json");
  ASSERT_TRUE(clear_computer_grants(app_.app()));
  EXPECT_EQ(stored(), "[]");
  EXPECT_TRUE(listed_ids().empty());
  // Nothing to clear is no failure either.
  fs::remove(store_path());
  ASSERT_TRUE(clear_computer_grants(app_.app()));
  EXPECT_EQ(stored(), "[]");
  EXPECT_FALSE(fs::exists(fs::path(store_path()).replace_extension(".pending")));
}

TEST_F(ComputerAccessTest, AFailedRenameKeepsWhatWasThereAndLeavesNothingBehind) {
  // A folder in the store's place: the new store is written beside it, the rename refused.
  fs::create_directories(store_path() / "in-the-way");
  const Result<void> saved = save_computer_grants(store_path(), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Cannot save whole-computer access: Is a directory.");
  EXPECT_TRUE(fs::is_directory(store_path() / "in-the-way"));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(store_path().parent_path())) {
    if (std::string name = entry.path().filename().string(); name.starts_with("computer-access"))
      beside.push_back(std::move(name));
  }
  EXPECT_EQ(beside, std::vector<std::string>{"computer-access.json"});
  // Nor can clearing write or remove it, and it says so.
  const Result<void> cleared = clear_computer_grants(app_.app());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "Cannot save whole-computer access: Is a directory.");
  EXPECT_TRUE(fs::is_directory(store_path() / "in-the-way"));
}

TEST_F(ComputerAccessTest, WithoutAServerNothingIsListedAndNoOriginIsCurrent) {
  const std::string here = std::string(kOrigin);
  write_store("[" + consent_text("a", "/h", here) + "]");
  ASSERT_TRUE(app::settings_of(app_.app()).save_settings(settings::Settings{}));
  EXPECT_EQ(current_grant_origin(app_.app()),
            Result<std::string>(fail("Connect to a server first.")));
  EXPECT_TRUE(listed_ids().empty());
  auto dialogs = std::make_shared<framework::HeadlessDialogs>();
  app_.app().manage(app::AppDialogs{dialogs});
  const auto allowed = async::run(app_.runtime(), local_allow_computer(app_.app(), {}, {}, {}));
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().message, "Connect to a server first.");
  EXPECT_TRUE(dialogs->records().empty());

  app_.set_server("http://127.0.0.1:80/x?y");
  EXPECT_EQ(current_grant_origin(app_.app()), "http://127.0.0.1");
}

struct CheckCase {
  std::string name;
  boost::json::object args;
  // The refusal, or empty when the call passes.
  std::string refusal;
};

boost::json::object request(std::string_view grant, std::string_view root,
                            std::string_view conversation,
                            std::optional<std::string_view> agent = std::nullopt,
                            std::string_view mode = "full_access") {
  boost::json::object args{{"computer_grant", grant},
                           {"root", root},
                           {"conversation_id", conversation},
                           {"mode", mode},
                           {"path", "notes.txt"}};
  if (agent)
    args["agent_id"] = *agent;
  return args;
}

boost::json::object without(boost::json::object args, std::string_view key,
                            boost::json::value replacement = nullptr) {
  if (replacement.is_null())
    args.erase(key);
  else
    args[key] = replacement;
  return args;
}

TEST_F(ComputerAccessTest, CheckRefusesInItsOrderAndMatchesAgentConversationServerAndFolder) {
  const std::string here = std::string(kOrigin);
  const std::string conversation_consent =
      consent_text("conv", "/home/ana", here, std::string(kConversationA));
  const std::string agent_consent =
      consent_text("agent", "C:\\Users\\Ana", here, "null", std::string(kAgent), "Ana");
  // Written by hand with both ids: the agent's.
  const std::string both =
      consent_text("both", "/home/ana", here, std::string(kConversationA), std::string(kAgent));
  const std::string foreign =
      consent_text("foreign", "/home/ana", "https://other.test", std::string(kConversationA));
  const std::string store =
      "[" + conversation_consent + "," + agent_consent + "," + both + "," + foreign + "]";

  const std::string upper_a = "0F5E3C1A-8D4B-4C2E-9A7F-1B2C3D4E5F60";
  const auto base = request("conv", "/home/ana", kConversationA);
  const std::string not_granted = "Whole-computer access was not granted or has been revoked.";
  const std::string other_place = "This consent belongs to another server or working directory.";
  const std::vector<CheckCase> cases = {
      {"grant id missing", without(base, "computer_grant"), "Missing computer_grant."},
      {"grant id not a string", without(base, "computer_grant", 7), "Missing computer_grant."},
      {"root before conversation", without(without(base, "root"), "conversation_id"),
       "Missing root."},
      {"conversation missing", without(base, "conversation_id"), "Missing conversation_id."},
      {"mode missing", without(base, "mode"), "Missing mode."},
      {"mode other than full access",
       request("conv", "/home/ana", kConversationA, {}, "workspace_write"),
       "Whole-computer access requires full access."},
      {"unknown id, looked up before the conversation is read", request("gone", "/home/ana", "x"),
       not_granted},
      {"a conversation that is not a UUID", request("conv", "/home/ana", "x"),
       "Invalid conversation id."},
      {"the same conversation", base, ""},
      {"in any of its usual forms, as given", request("conv", "/home/ana", upper_a),
       "This consent belongs to another conversation."},
      {"another conversation", request("conv", "/home/ana", kConversationB),
       "This consent belongs to another conversation."},
      {"separators, repeats and dots make no difference",
       request("conv", "\\home//ana/./", kConversationA), ""},
      {"letter case does", request("conv", "/home/Ana", kConversationA), other_place},
      {"a relative folder is another folder", request("conv", "home/ana", kConversationA),
       other_place},
      {"a folder inside is another folder", request("conv", "/home/ana/src", kConversationA),
       other_place},
      {"another server's consent", request("foreign", "/home/ana", kConversationA), other_place},
      {"the agent's consent in any conversation",
       request("agent", "c:/Users/Ana/", kConversationB, kAgent), ""},
      {"but not another agent", request("agent", "C:\\Users\\Ana", kConversationB, kOtherAgent),
       "This consent belongs to another agent."},
      {"nor a call that names no agent", request("agent", "C:\\Users\\Ana", kConversationB),
       "This consent belongs to another agent."},
      {"an agent id that is not a string counts as none",
       without(request("agent", "C:\\Users\\Ana", kConversationB), "agent_id", 5),
       "This consent belongs to another agent."},
      {"both ids stored: the agent decides", request("both", "/home/ana", kConversationB, kAgent),
       ""},
  };
  write_store(store);
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = check_computer_grant(app_.app(), c.args);
    if (c.refusal.empty())
      EXPECT_TRUE(checked) << checked.error().message;
    else
      EXPECT_EQ(checked, Result<void>(fail(c.refusal)));
  }
  // Only binding changes the store.
  EXPECT_EQ(stored(), store);

  // The mode is refused before the server or the store is looked at.
  write_store("damaged");
  EXPECT_EQ(check_computer_grant(app_.app(),
                                 request("conv", "/home/ana", kConversationA, {}, "read_only")),
            Result<void>(fail("Whole-computer access requires full access.")));
  ASSERT_TRUE(app::settings_of(app_.app()).save_settings(settings::Settings{}));
  EXPECT_EQ(check_computer_grant(app_.app(), base),
            Result<void>(fail("Connect to a server first.")));

  // After a change of server, before the store is cleared, old consents belong elsewhere.
  write_store(store);
  app_.set_server("https://elsewhere.test/");
  EXPECT_EQ(check_computer_grant(app_.app(), base), Result<void>(fail(other_place)));
}

TEST_F(ComputerAccessTest, AnUnboundConsentServesTheFirstConversationThatUsesItOnly) {
  const std::string here = std::string(kOrigin);
  write_store("[" + consent_text("free", "/home/ana", here, "null", "null", "Ana") + "]");

  // A refusal binds nothing.
  EXPECT_FALSE(check_computer_grant(app_.app(), request("free", "/home/bob", kConversationA)));
  EXPECT_EQ(stored(), "[" + consent_text("free", "/home/ana", here, "null", "null", "Ana") + "]");

  ASSERT_TRUE(
      check_computer_grant(app_.app(), request("free", "/home/ana", kConversationA, kAgent)));
  EXPECT_EQ(
      stored(),
      "[" + consent_text("free", "/home/ana", here, std::string(kConversationA), "null", "Ana") +
          "]");
  EXPECT_TRUE(check_computer_grant(app_.app(), request("free", "/home/ana", kConversationA)));
  EXPECT_EQ(check_computer_grant(app_.app(), request("free", "/home/ana", kConversationB)),
            Result<void>(fail("This consent belongs to another conversation.")));
}

TEST_F(ComputerAccessTest, APoisonedLockStopsGrantsAndChecksButAccessCanStillBeTakenBack) {
  const std::string here = std::string(kOrigin);
  const std::string two = "[" + consent_text("a", "/home/ana", here, std::string(kConversationA)) +
                          "," + consent_text("b", "/home/ana", here, std::string(kConversationA)) +
                          "]";
  write_store(two);
  poison_access();
  const Error poisoned{"poisoned lock: another task failed inside", std::nullopt};
  EXPECT_EQ(check_computer_grant(app_.app(), request("a", "/home/ana", kConversationA)),
            Result<void>(fail(poisoned)));
  auto dialogs = std::make_shared<framework::HeadlessDialogs>();
  dialogs->script("Allow for this conversation");
  app_.app().manage(app::AppDialogs{dialogs});
  const auto allowed = async::run(
      app_.runtime(), local_allow_computer(app_.app(), std::string(kConversationA), {}, {}));
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error(), poisoned);
  EXPECT_EQ(stored(), two);

  ASSERT_TRUE(revoke_computer_grant(app_.app(), "a"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"b"});

  // Unlinking takes back what is left.
  const Result<app::DeviceStatus> unlinked = async::run(
      app_.runtime(), [](framework::App app) -> boost::asio::awaitable<Result<app::DeviceStatus>> {
        const auto guard = co_await app::lock_device_state(app);
        device::KeychainCalls keychain(app);
        co_return co_await device::unlink_device(app, true, keychain);
      }(app_.app()));
  ASSERT_TRUE(unlinked) << unlinked.error().message;
  EXPECT_EQ(stored(), "[]");
}

TEST_F(ComputerAccessTest, TheServerChangingWhileTheDialogIsOpenStoresNothing) {
  testing::TempDir home;
  testing::EnvOverride env;
  env.set("HOME", home.path().string());
  // The person answers only after the server was changed.
  auto dialogs = std::make_shared<framework::HeadlessDialogs>([this](std::function<void()> answer) {
    app_.set_server("https://morvik.test:8444/");
    answer();
  });
  dialogs->script("Allow for this agent");
  app_.app().manage(app::AppDialogs{dialogs});
  const auto allowed =
      async::run(app_.runtime(),
                 local_allow_computer(app_.app(), {}, std::string(kAgent), std::string("Ana")));
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().message, "The server changed. Choose access again.");
  EXPECT_FALSE(fs::exists(store_path()));
  ASSERT_EQ(dialogs->records().size(), 1u);
  EXPECT_THAT(dialogs->records()[0].text,
              ::testing::HasSubstr("Allow Ana on https://morvik.test:8443 to"));
}

}  // namespace
}  // namespace tellune::screen
