// The console's routine commands with headless dialogs: the approval dialog's texts, what is
// stored, the refusals before any dialog, listing and revoking, and the folder picker.

#include "src/local_work/routine_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/text.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/routine_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RoutineApp;

using testing::kOtherId;
using testing::kRoutineId;

class RoutineCommandsTest : public ::testing::Test {
 protected:
  RoutineCommandsTest() : folder_(fs::canonical(tmp_.path()) / "work") {
    fs::create_directories(folder_);
  }

  RoutineRequest request(std::optional<std::string_view> routine = kRoutineId) const {
    return {.organization_id = std::string(testing::kRoutineOrganization),
            .routine_id = routine ? std::optional(std::string(*routine)) : std::nullopt,
            .user_id = std::string(testing::kRoutineUser),
            .device_id = std::string(testing::kRoutineDevice),
            .name = "Nightly notes",
            .root = folder_.string(),
            .operations = {.read = true, .write = false, .execute = false}};
  }

  Result<std::optional<RoutineGrant>> allow(RoutineRequest request) {
    return async::run(app_.runtime(), routine_allow(app_.app(), std::move(request)));
  }

  std::vector<std::string> listed_ids(
      std::string_view organization = testing::kRoutineOrganization) {
    const auto grants =
        routine_grants(app_.app(), *Uuid::parse(organization), *Uuid::parse(testing::kRoutineUser));
    EXPECT_TRUE(grants) << grants.error().message;
    std::vector<std::string> ids;
    for (const RoutineGrant& grant : grants.value_or(std::vector<RoutineGrant>{}))
      ids.push_back(grant.id);
    return ids;
  }

  testing::TempDir tmp_;
  fs::path folder_;
  RoutineApp app_;
};

TEST_F(RoutineCommandsTest, TheDialogSaysWhatIsAllowedAndTheGrantIsStored) {
  app_.dialogs().script("Allow routine");
  const auto allowed = allow(request());
  ASSERT_TRUE(allowed && *allowed) << (allowed ? "cancelled" : allowed.error().message);
  const RoutineGrant& grant = **allowed;
  EXPECT_TRUE(Uuid::parse(grant.id));
  EXPECT_EQ(grant.identity.origin, testing::kRoutineOrigin);
  EXPECT_EQ(grant.identity.device_id, testing::kRoutineDevice);
  EXPECT_EQ(grant.root, folder_.string());

  app_.dialogs().script("Allow routine");
  RoutineRequest account_wide = request(std::nullopt);
  account_wide.root = folder_.string() + "/.";
  ASSERT_TRUE(allow(account_wide));

  const auto records = app_.dialogs().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].title, "Allow this routine to work in this folder?");
  EXPECT_EQ(records[0].text,
            "Routine: Nightly notes\nRoutine ID: " + std::string(kRoutineId) +
                "\nOrganization ID: " + std::string(testing::kRoutineOrganization) +
                "\nServer: https://morvik.test:8443\nFolder: " + folder_.string() +
                "\nAllowed: read only\n\nThis routine may use these operations "
                "without this dialog while the app is open. Revoke this "
                "permission in Desktop settings to stop future operations.");
  EXPECT_EQ(records[0].buttons, (std::vector<std::string>{"Allow routine", "Cancel"}));
  EXPECT_EQ(records[1].title, "Allow your routines to work in this folder?");
  EXPECT_EQ(records[1].text,
            "Every routine you set up to act as you in this organization, now or later, may use "
            "this folder and the folders inside it.\n\nOrganization ID: " +
                std::string(testing::kRoutineOrganization) +
                "\nServer: https://morvik.test:8443\nFolder: " + folder_.string() +
                "/.\nAllowed: read only\n\nThey run without this dialog while the app is open, "
                "also after you sign in again. Revoke this permission in Desktop settings to stop "
                "future operations.");

  const std::vector<RoutineGrant> stored = *read_routine_grants(app_.store());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].root, folder_.string() + "/.");
  EXPECT_EQ(app_.stored_digest(), sha256_hex(read_file(app_.store_path())));
}

TEST_F(RoutineCommandsTest, TheAccessLevelWords) {
  RoutineRequest both = request();
  both.operations = {.read = true, .write = true, .execute = true};
  EXPECT_THAT(routine_allow_dialog(both, "o").text,
              ::testing::HasSubstr("Allowed: read, write and sandboxed commands\n"));
  both.operations.execute = false;
  EXPECT_THAT(routine_allow_dialog(both, "o").text,
              ::testing::HasSubstr("Allowed: read and write\n"));
}

TEST_F(RoutineCommandsTest, ARoutineKeepsOneApprovalAndAccountWideOnesAddUp) {
  for (int i = 0; i < 2; ++i) {
    app_.dialogs().script("Allow routine");
    ASSERT_TRUE(allow(request()));
    app_.dialogs().script("Allow routine");
    ASSERT_TRUE(allow(request(std::nullopt)));
  }
  const std::vector<RoutineGrant> stored = *read_routine_grants(app_.store());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(std::ranges::count_if(stored, [](const auto& grant) { return !grant.routine_id; }), 2);

  app_.dialogs().script("Cancel");
  EXPECT_EQ(allow(request()).value(), std::nullopt);
  app_.dialogs().script("something else");
  EXPECT_EQ(allow(request()).value(), std::nullopt);
  EXPECT_EQ(read_routine_grants(app_.store())->size(), 3u);
}

TEST_F(RoutineCommandsTest, TheStoreHoldsAtMost256Grants) {
  std::vector<RoutineGrant> full;
  for (int i = 0; i < 255; ++i)
    full.push_back(app_.grant("/srv/" + std::to_string(i), std::nullopt));
  app_.dialogs().script("Allow routine");
  ASSERT_TRUE(allow(request()));
  full.push_back(read_routine_grants(app_.store())->front());
  app_.save(full);

  app_.dialogs().script("Allow routine");
  EXPECT_TRUE(allow(request()));
  app_.dialogs().script("Allow routine");
  EXPECT_EQ(allow(request(kOtherId)).error().message,
            "Remove an unused routine permission before adding another");
  EXPECT_EQ(read_routine_grants(app_.store())->size(), 256u);
}

TEST_F(RoutineCommandsTest, RequestsAreRefusedBeforeAnyDialog) {
  fs::create_directory_symlink(folder_, tmp_ / "link");
  const std::string name_200 = to_utf8(std::u32string(200, U'ệ'));
  struct Case {
    std::string name;
    std::function<void(RoutineRequest&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another user", [](RoutineRequest& r) { r.user_id = std::string(kOtherId); },
       "This computer is linked to another account or session"},
      {"another device", [](RoutineRequest& r) { r.device_id = std::string(kOtherId); },
       "This computer is linked to another account or session"},
      {"no read", [](RoutineRequest& r) { r.operations.read = false; },
       "Local execution requires read and write access; every folder grant needs read access"},
      {"execute without write", [](RoutineRequest& r) { r.operations.execute = true; },
       "Local execution requires read and write access; every folder grant needs read access"},
      {"201 characters", [&](RoutineRequest& r) { r.name = name_200 + "x"; },
       "The routine name or folder exceeds its size limit"},
      {"4097 bytes", [](RoutineRequest& r) { r.root = "/" + std::string(4096, 'a'); },
       "The routine name or folder exceeds its size limit"},
      {"parent traversal", [](RoutineRequest& r) { r.root += "/../work"; },
       "Routine folders must be absolute local paths without parent traversal"},
      {"relative", [](RoutineRequest& r) { r.root = "work"; },
       "Routine folders must be absolute local paths without parent traversal"},
      {"a network path", [](RoutineRequest& r) { r.root = "//server/share"; },
       "Routine folders cannot use network or device paths"},
      {"through a link",
       [&](RoutineRequest& r) { r.root = (fs::canonical(tmp_.path()) / "link").string(); },
       "Choose an available folder without symbolic links"},
      {"missing", [](RoutineRequest& r) { r.root += "/gone"; },
       "Choose an available folder without symbolic links"},
      {"writes", [](RoutineRequest& r) { r.operations.write = true; },
       "This computer cannot sandbox routine writes and commands; choose read only"},
      {"writes and commands",
       [](RoutineRequest& r) { r.operations = {.read = true, .write = true, .execute = true}; },
       "This computer cannot sandbox routine writes and commands; choose read only"},
      {"an organization that is no UUID", [](RoutineRequest& r) { r.organization_id = "org"; },
       "invalid args `request` for command `routine_allow`: invalid value: string \"org\", "
       "expected a UUID"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    RoutineRequest asked = request();
    row.change(asked);
    const auto allowed = allow(asked);
    EXPECT_EQ(allowed ? "allowed" : allowed.error().message, row.expected);
  }
  RoutineRequest long_name = request();
  long_name.name = name_200;
  app_.dialogs().script("Cancel");
  EXPECT_EQ(allow(long_name).value(), std::nullopt);
  EXPECT_EQ(app_.dialogs().records().size(), 1u);

  app_.unlink();
  EXPECT_EQ(allow(request()).error().message, "Link this computer before configuring a routine");
  EXPECT_EQ(app_.dialogs().records().size(), 1u);
  EXPECT_FALSE(fs::exists(app_.store_path()));
}

TEST_F(RoutineCommandsTest, ListingAndRevokingSeeOnlyTheLinkedAccount) {
  RoutineGrant other_device = app_.grant("/srv/a", std::string(kOtherId));
  other_device.identity.device_id = std::string(kOtherId);
  RoutineGrant other_device_wide = app_.grant("/srv/b", std::nullopt);
  other_device_wide.identity.device_id = std::string(kOtherId);
  RoutineGrant other_organization = app_.grant("/srv/c", std::nullopt);
  other_organization.organization_id = std::string(kOtherId);
  const RoutineGrant mine = app_.grant("/srv/d", std::string(kRoutineId));
  app_.save({other_device, other_device_wide, other_organization, mine});

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{other_device_wide.id, mine.id}));
  EXPECT_EQ(listed_ids(kRoutineId), std::vector<std::string>{});
  EXPECT_EQ(routine_grants(app_.app(), *Uuid::parse(testing::kRoutineOrganization),
                           *Uuid::parse(kOtherId))
                .error()
                .message,
            "This computer is linked to another account");

  const Uuid organization = *Uuid::parse(testing::kRoutineOrganization);
  const Uuid user = *Uuid::parse(testing::kRoutineUser);
  ASSERT_TRUE(routine_revoke(app_.app(), *Uuid::parse(other_device.id), organization, user));
  ASSERT_TRUE(routine_revoke(app_.app(), *Uuid::parse(mine.id), organization, user));
  EXPECT_EQ(read_routine_grants(app_.store())->size(), 3u);

  const std::string before = read_file(app_.store_path());
  app_.credentials().remove("Tellune", app_.store().account);
  ASSERT_TRUE(app_.credentials().save("Tellune", app_.store().account, sha256_hex(before)));
  ASSERT_TRUE(routine_revoke(app_.app(), *Uuid::parse(kOtherId), organization, user));
  EXPECT_EQ(read_file(app_.store_path()), before);
  EXPECT_EQ(app_.stored_digest(), sha256_hex(before));
  EXPECT_EQ(routine_revoke(app_.app(), *Uuid::parse(kOtherId), organization, *Uuid::parse(kOtherId))
                .error()
                .message,
            "This computer is linked to another account");
}

TEST_F(RoutineCommandsTest, TheFolderPickerGivesCanonicalFolders) {
  fs::create_directory_symlink(folder_, tmp_ / "link");
  tmp_.write("file.txt", "x");
  struct Case {
    std::optional<std::string> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {(tmp_ / "link").string(), folder_.string()},
      {(tmp_ / "work" / "." / "..").string() + "/work", folder_.string()},
      {std::nullopt, "null"},
      {(tmp_ / "file.txt").string(), "Choose a folder"},
      {(tmp_ / "gone").string(), "That folder is not available"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.expected);
    if (row.answer)
      app_.dialogs().script(*row.answer);
    const auto chosen = async::run(app_.runtime(), routine_choose_folder(app_.app()));
    EXPECT_EQ(chosen ? chosen->value_or("null") : chosen.error().message, row.expected);
  }
  EXPECT_EQ(app_.dialogs().records().back().title, "Choose the folder for this routine");
  app_.unlink();
  EXPECT_EQ(async::run(app_.runtime(), routine_choose_folder(app_.app())).error().message,
            "Link this computer before configuring a routine");
}

}  // namespace
}  // namespace tellune::local_work
