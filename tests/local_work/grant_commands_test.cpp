// The console's folder grant commands with headless dialogs and a credential store in memory:
// picking (modes, replacing, cancelling, links), listing, and revoking with the folder's
// consents and routine grants, also when the routine store refuses its content.

#include "src/local_work/grant_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/json/codec.hpp"
#include "src/app/app_services.hpp"
#include "src/local_work/routine_store.hpp"
#include "src/screen/computer_access.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/routine_app.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
using settings::Grant;
using Mode = Grant::Mode;

class GrantCommandsTest : public ::testing::Test {
 protected:
  GrantCommandsTest()
      : root_(fs::canonical(tmp_.path())),
        app_(std::make_shared<platform::MemoryCredentialStore>()) {
    fs::create_directories(root_ / "work" / "sub");
    fs::create_directories(root_ / "work-two");
  }

  std::string folder(std::string_view name = "work") const { return (root_ / name).string(); }

  Result<std::optional<Grant>> pick(Mode mode) {
    return async::run(app_.runtime(), local_pick_folder(app_.app(), mode));
  }

  settings::SettingsStore& store() const { return app::settings_of(app_.app()); }
  settings::Settings saved() const { return store().load_settings_or_default(); }

  void consent_in(const std::string& root) {
    const std::string revision = saved().connection_revision;
    ASSERT_TRUE(store().add_coding_consent({.root = root,
                                            .connection = revision,
                                            .agent = settings::AgentId::kCodex,
                                            .adapter = "a"}));
  }

  std::vector<std::string> consent_roots() const {
    std::vector<std::string> roots;
    for (const settings::Consent& consent : saved().coding_consents)
      roots.push_back(consent.root);
    return roots;
  }

  testing::TempDir tmp_;
  fs::path root_;
  testing::RoutineApp app_;
};

TEST_F(GrantCommandsTest, PickingAFolderAgainReplacesItsGrantAndForgetsItsConsents) {
  app_.dialogs().script(folder("work-two"));
  ASSERT_TRUE(pick(Mode::kReadOnly));
  consent_in(folder());
  consent_in(folder("work/sub"));
  consent_in(folder("work-two"));

  app_.dialogs().script(folder());
  ASSERT_TRUE(pick(Mode::kReadOnly));
  app_.dialogs().script(folder() + "/");
  const auto picked = pick(Mode::kFullAccess);
  ASSERT_TRUE(picked && *picked) << (picked ? "cancelled" : picked.error().message);
  EXPECT_EQ(**picked, (Grant{folder(), Mode::kFullAccess}));

  EXPECT_EQ(saved().local_grants, (std::vector<Grant>{{folder("work-two"), Mode::kReadOnly},
                                                      {folder(), Mode::kFullAccess}}));
  // A sibling whose name merely begins the same keeps its consent.
  EXPECT_EQ(consent_roots(), std::vector<std::string>{folder("work-two")});
  const auto records = app_.dialogs().records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, "folder");
  EXPECT_EQ(records[0].title, "Choose the folder your agents may work in");
}

TEST_F(GrantCommandsTest, AFolderPickedThroughALinkIsGrantedWhereItReallyIs) {
  fs::create_directory_symlink(root_ / "work", root_ / "shortcut");
  app_.dialogs().script(folder("shortcut") + "/./sub");
  const auto picked = pick(Mode::kReadOnly);
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((*picked)->path, folder("work/sub"));
}

TEST_F(GrantCommandsTest, RefusalsAndCancellingLeaveTheSettingsFileAlone) {
  const fs::path file = *store().settings_path();
  const std::string before = testing::read_file(file);

  const auto unsafe = pick(Mode::kWorkspaceWrite);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message,
            "This computer cannot sandbox commands. Choose read only or full access.");
  EXPECT_TRUE(app_.dialogs().records().empty());

  const auto cancelled = pick(Mode::kFullAccess);  // no scripted answer: the dialog is closed
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);

  app_.dialogs().script(folder("missing"));
  const auto missing = pick(Mode::kFullAccess);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory.");
  EXPECT_EQ(testing::read_file(file), before);
}

TEST_F(GrantCommandsTest, RevokingTakesBackExactlyThatFolderWithItsConsentsAndRoutineGrants) {
  ASSERT_TRUE(store().add_local_grant(folder(), Mode::kFullAccess));
  ASSERT_TRUE(store().add_local_grant(folder("work/sub"), Mode::kReadOnly));
  consent_in(folder());
  consent_in(folder("work/sub"));
  consent_in(folder("work-two"));
  app_.link();
  const RoutineGrant kept = app_.grant(folder("work/sub"), std::nullopt);
  app_.save({app_.grant(folder(), std::nullopt), kept});
  const screen::Consent computer{.id = "c0ffee00-0000-4000-8000-000000000001",
                                 .root = root_.string(),
                                 .origin = std::string(testing::kRoutineOrigin),
                                 .conversation_id = "talk",
                                 .agent_id = std::nullopt,
                                 .agent_name = std::nullopt};
  ASSERT_TRUE(screen::save_computer_grants(*screen::computer_access_path(app_.app()), {computer}));

  const Result<GrantsReply> unknown = local_revoke(app_.app(), folder("elsewhere"));
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_EQ(unknown->grants.size(), 2u);

  const Result<GrantsReply> revoked = local_revoke(app_.app(), folder());
  ASSERT_TRUE(revoked) << revoked.error().message;
  EXPECT_EQ(tellune::json::to_value(*revoked),
            boost::json::parse(R"({"grants":[{"path":")" + folder("work/sub") +
                               R"(","mode":"read_only"}],"modes":["read_only","full_access"],)"
                               R"("computer_grants":["c0ffee00-0000-4000-8000-000000000001"]})"));
  EXPECT_EQ(consent_roots(), std::vector<std::string>{folder("work-two")});
  const auto routines = read_routine_grants(app_.store());
  ASSERT_TRUE(routines);
  ASSERT_EQ(routines->size(), 1u);
  EXPECT_EQ(routines->front().id, kept.id);
  EXPECT_EQ(tellune::json::to_value(*local_grants(app_.app())), tellune::json::to_value(*revoked));
}

TEST_F(GrantCommandsTest, ARefusedRoutineStoreStillLetsTheFolderGo) {
  ASSERT_TRUE(store().add_local_grant(folder(), Mode::kFullAccess));
  app_.link();
  app_.write_store("[]", false);  // a store without its digest is refused

  const Result<GrantsReply> revoked = local_revoke(app_.app(), folder());
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message,
            "The folder is no longer shared with agents, but removing its routine permissions "
            "failed: Routine permissions are unverified or changed; unlink this computer, link "
            "it again and approve the routines again");
  EXPECT_TRUE(saved().local_grants.empty());
  EXPECT_TRUE(app_.stored_digest());  // emptied and sealed again
}

// A desktop without a Secret Service: revoking a folder on an account that never approved a
// routine needs no keychain; with approvals to clear, the folder still goes and the answer
// says that its routine permissions could not be looked at.
TEST(GrantCommandsWithoutKeyring, RevokingNeedsNoKeychainUntilThereAreApprovalsToClear) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "no-services");
  const testing::SessionBus bus(tmp / "no-services");
  testing::DeviceApp app({.credentials = platform::system_credential_store()});
  const fs::path store = routine_store_path(app.app())->path;
  const std::string first = fs::canonical(tmp.path()).string();
  const std::string second = (fs::canonical(tmp.path()) / "no-services").string();
  for (const std::string& folder : {first, second})
    ASSERT_TRUE(app::settings_of(app.app()).add_local_grant(folder, Mode::kReadOnly));

  const Result<GrantsReply> revoked = local_revoke(app.app(), first);
  ASSERT_TRUE(revoked) << revoked.error().message;
  EXPECT_EQ(revoked->grants.size(), 1u);
  EXPECT_FALSE(fs::exists(store));

  fs::create_directories(store.parent_path());
  std::ofstream(store) << R"([{"left":"by an earlier run"}])";
  const Revocation revocation = revoke_folder(app.app(), second);
  EXPECT_TRUE(revocation.revoked);
  ASSERT_FALSE(revocation.reply);
  EXPECT_EQ(revocation.reply.error().message,
            "The folder is no longer shared with agents, but removing its routine permissions "
            "failed: The keychain cannot verify routine permissions");
  EXPECT_TRUE(app::settings_of(app.app()).load_settings_or_default().local_grants.empty());
}

TEST_F(GrantCommandsTest, ListingWithNoGrantsStillNamesTheModes) {
  const Result<GrantsReply> listed = local_grants(app_.app());
  ASSERT_TRUE(listed);
  EXPECT_EQ(tellune::json::to_value(*listed),
            boost::json::parse(
                R"({"grants":[],"modes":["read_only","full_access"],"computer_grants":[]})"));
}

}  // namespace
}  // namespace tellune::local_work
