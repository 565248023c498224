// The routine permission store against the real keyring: the file and digest as written, the
// refusals of a file that does not match or exceeds a limit, failed writes, the maintenance
// operations (also on a refused store and under a broken lock), and concurrent changes.

#include "src/local_work/routine_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/durable_file.hpp"
#include "src/app/app_services.hpp"
#include "src/device/supervisor.hpp"
#include "src/local_work/routine_checks.hpp"
#include "src/local_work/routine_commands.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/line_reader.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/routine_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RoutineApp;

constexpr std::string_view kUnverified =
    "Routine permissions are unverified or changed; unlink this computer, link it again and "
    "approve the routines again";
constexpr std::string_view kUnreadable =
    "Cannot read routine permissions; no routine access is allowed";
using testing::kRoutineId;

std::string grant_text(const RoutineGrant& grant) {
  return tellune::json::write(grant);
}

// Every call of one operation of a memory store fails.
platform::MemoryCredentialStore::Failures failing(
    std::optional<Error> platform::MemoryCredentialStore::Failures::*which) {
  platform::MemoryCredentialStore::Failures failures;
  failures.*which = Error{"The keyring is locked.", std::nullopt};
  return failures;
}

std::vector<std::string> roots(const std::vector<RoutineGrant>& grants) {
  std::vector<std::string> out;
  for (const RoutineGrant& grant : grants)
    out.push_back(grant.root);
  return out;
}

class RoutineStoreTest : public ::testing::Test {
 protected:
  std::vector<RoutineGrant> read() const {
    auto grants = read_routine_grants(app_.store());
    if (!grants)
      throw std::runtime_error(grants.error().message);
    return *grants;
  }
  std::string read_error() const {
    auto grants = read_routine_grants(app_.store());
    return grants ? "read" : grants.error().message;
  }

  RoutineApp app_;
};

TEST_F(RoutineStoreTest, WritesOneCompactArrayAndItsDigest) {
  RoutineGrant routine = app_.grant("/srv/work", std::string(kRoutineId));
  routine.operations = {.read = true, .write = true, .execute = true};
  const RoutineGrant account_wide = app_.grant("/srv/shared", std::nullopt);
  app_.save({routine, account_wide});

  const std::string bytes = read_file(app_.store_path());
  EXPECT_EQ(
      bytes,
      R"([{"id":")" + routine.id +
          R"(","identity":{"origin":"https://morvik.test:8443","user_id":"6f1c2f39-8a5e-4d3b-9c1a-2b7e5d4c3a21","device_id":"0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a"},"organization_id":"3a7b9c1d-2e4f-4a6b-8c0d-1e2f3a4b5c6d","routine_id":"9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","name":"Nightly notes","root":"/srv/work","operations":{"read":true,"write":true,"execute":true}},)" +
          grant_text(account_wide) + "]");
  EXPECT_EQ(app_.store_path().filename(), "routine-access.json");
  EXPECT_EQ(app_.store_path().parent_path(),
            app::settings_of(app_.app()).settings_path()->parent_path());
  EXPECT_EQ(app_.store().account, "routine-permissions:" + sha256_hex(app_.store_path().string()));
  EXPECT_EQ(app_.stored_digest(), sha256_hex(bytes));
  EXPECT_THAT(*app_.stored_digest(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(app_.pending_files(), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(app_.store_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(roots(read()), (std::vector<std::string>{"/srv/work", "/srv/shared"}));
}

TEST_F(RoutineStoreTest, ReadsWhatTheRulesAllowAndRefusesTheRest) {
  const RoutineGrant grant = app_.grant("/srv/work", std::nullopt);
  std::string without_routine = grant_text(grant);
  without_routine.replace(without_routine.find(R"("routine_id":null,)"), 18, "");
  std::string extra_key = grant_text(grant);
  extra_key.insert(extra_key.size() - 1, R"(,"note":1)");
  std::string upper_uuid = grant_text(grant);
  upper_uuid.replace(upper_uuid.find(grant.organization_id), 36,
                     "3A7B9C1D-2E4F-4A6B-8C0D-1E2F3A4B5C6D");
  const std::string as_array =
      R"([[")" + grant.id +
      R"(",["https://morvik.test:8443","6f1c2f39-8a5e-4d3b-9c1a-2b7e5d4c3a21","0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a"],"3a7b9c1d-2e4f-4a6b-8c0d-1e2f3a4b5c6d",null,"n","/srv/work",[true,false,false]]])";
  const auto list_of = [&grant](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
      text += (i ? "," : "") + grant_text(grant);
    return text + "]";
  };
  std::string exactly_limit = "[]";
  exactly_limit.resize(kRoutineStoreByteLimit, ' ');

  struct Case {
    std::string name;
    std::string bytes;
    bool with_digest;
    std::string outcome;  // "read" or the refusal
  };
  const std::vector<Case> cases = {
      {"routine_id left out: account-wide", "[" + without_routine + "]", true, "read"},
      {"UUIDs in another form", "[" + upper_uuid + "]", true, "read"},
      {"the array form", as_array, true, "read"},
      {"256 grants", list_of(256), true, "read"},
      {"exactly 4 MiB", exactly_limit, true, "read"},
      {"257 grants", list_of(257), true, "The routine permission store exceeds its grant limit"},
      {"one byte over 4 MiB, no digest", exactly_limit + " ", false,
       "The routine permission store exceeds its size limit"},
      {"no digest", list_of(1), false, std::string(kUnverified)},
      {"an unknown key", "[" + extra_key + "]", true, std::string(kUnreadable)},
      {"not a UUID", "[" + grant_text(grant).replace(1, 43, R"("id":"x")") + "]", true,
       std::string(kUnreadable)},
      {"an empty file", "", true, std::string(kUnreadable)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    app_.credentials().remove("Tellune", app_.store().account);
    app_.write_store(row.bytes, row.with_digest);
    EXPECT_EQ(read_error(), row.outcome);
  }
  app_.write_store("[" + upper_uuid + "]");
  EXPECT_EQ(read().front().organization_id, grant.organization_id);
}

TEST_F(RoutineStoreTest, OneChangedByteRefusesTheWholeStoreUntilItIsCleared) {
  app_.save({app_.grant("/srv/work", std::nullopt), app_.grant("/srv/other", std::nullopt)});
  std::string bytes = read_file(app_.store_path());
  bytes[bytes.find("/srv/other") + 5] = 'O';
  app_.write_store(bytes, false);

  EXPECT_EQ(read_error(), kUnverified);
  EXPECT_EQ(change_routine_grants(app_.app(), [](auto&) {}).error().message, kUnverified);
  EXPECT_EQ(read_file(app_.store_path()), bytes);

  ASSERT_TRUE(clear_routine_grants(app_.app()));
  EXPECT_EQ(read_file(app_.store_path()), "[]");
  EXPECT_TRUE(read().empty());
  // The digest is the empty store's, so the old bytes put back are no store again.
  app_.write_store(bytes, false);
  EXPECT_EQ(read_error(), kUnverified);
}

TEST_F(RoutineStoreTest, AMissingFileIsEmptyWithoutAskingTheKeychain) {
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  RoutineApp app(memory);
  memory->set_failures(failing(&platform::MemoryCredentialStore::Failures::load));
  const auto grants = read_routine_grants(app.store());
  ASSERT_TRUE(grants) << grants.error().message;
  EXPECT_TRUE(grants->empty());
  app.write_store("[]", false);
  EXPECT_EQ(read_routine_grants(app.store()).error().message,
            "The keychain cannot verify routine permissions");
}

// Taking access back from a store that holds nothing asks nothing of the keychain, so a
// desktop without one can still unlink, switch servers and revoke folders; a file to empty
// needs the keychain, and its failure is the answer, but clearing then removes the file instead.
TEST_F(RoutineStoreTest, AnEmptyStoreStaysEmptyWithoutTheKeychain) {
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  RoutineApp app(memory);
  const Error unreachable{"The keyring cannot be reached.", std::nullopt};
  memory->set_failures({.save = unreachable, .load = unreachable, .remove = unreachable});
  EXPECT_TRUE(clear_routine_grants(app.app()));
  EXPECT_TRUE(remove_routine_grants_in_folder(app.app(), "/srv/work"));
  EXPECT_TRUE(keep_account_routine_grants(app.app(), std::nullopt));
  EXPECT_TRUE(change_routine_grants(app.app(), [](std::vector<RoutineGrant>&) {}));
  EXPECT_FALSE(fs::exists(app.store_path()));

  app.write_store("[]", false);
  EXPECT_EQ(remove_routine_grants_in_folder(app.app(), "/srv/work").error().message,
            "The keychain cannot verify routine permissions");
  EXPECT_EQ(read_file(app.store_path()), "[]");
  EXPECT_TRUE(clear_routine_grants(app.app()));
  EXPECT_FALSE(fs::exists(app.store_path()));
  EXPECT_EQ(app.pending_files(), 0u);
}

TEST_F(RoutineStoreTest, AFailedDigestKeepsTheOldFileAndDigestMatching) {
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  RoutineApp app(memory);
  app.save({app.grant("/srv/work", std::nullopt)});
  const std::string before = read_file(app.store_path());
  memory->set_failures(failing(&platform::MemoryCredentialStore::Failures::save));
  EXPECT_EQ(write_routine_grants(app.store(), {}).error().message,
            "The keychain cannot authenticate routine permissions");
  memory->set_failures({});
  EXPECT_EQ(read_file(app.store_path()), before);
  EXPECT_EQ(app.pending_files(), 0u);
  EXPECT_EQ(roots(*read_routine_grants(app.store())), std::vector<std::string>{"/srv/work"});
}

// A keychain that does not answer in time may store the digest later all the same: both texts
// stay until the digest names one, and reads take the one it names, whichever that is.
TEST_F(RoutineStoreTest, ADigestThatDidNotAnswerInTimeNamesTheTextReadsTake) {
  const Error late{"The keyring did not answer in time.", ErrorKind::kTimeout};
  for (const bool landed : {true, false}) {
    SCOPED_TRACE(landed ? "the digest is stored late" : "the digest never comes");
    auto memory = std::make_shared<platform::MemoryCredentialStore>();
    RoutineApp app(memory);
    app.save({app.grant("/srv/old", std::nullopt)});
    const std::vector<RoutineGrant> changed = {app.grant("/srv/new", std::nullopt)};
    memory->set_failures({.save = late, .load = std::nullopt, .remove = std::nullopt});
    const Result<void> written = write_routine_grants(app.store(), changed);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              (Error{"The keychain did not answer in time.", ErrorKind::kTimeout}));
    memory->set_failures({});
    if (landed) {
      ASSERT_TRUE(
          memory->save("Tellune", app.store().account, sha256_hex(tellune::json::write(changed))));
    }
    const std::string named = landed ? "/srv/new" : "/srv/old";
    EXPECT_EQ(roots(*read_routine_grants(app.store())), std::vector<std::string>{named});
    // The next change starts from the text the digest named and leaves only its own.
    ASSERT_TRUE(keep_account_routine_grants(app.app(), std::nullopt));
    EXPECT_EQ(roots(*read_routine_grants(app.store())), std::vector<std::string>{named});
    EXPECT_EQ(platform::stale_temporaries(app.store_path()), std::vector<fs::path>{});
  }
}

TEST_F(RoutineStoreTest, AFailedRenameLeavesNoPendingFileAndARefusedStore) {
  app_.save({});
  fs::remove(app_.store_path());
  fs::create_directories(app_.store_path() / "blocker");
  EXPECT_EQ(
      write_routine_grants(app_.store(), {app_.grant("/srv/work", std::nullopt)}).error().message,
      "Cannot replace routine permissions");
  EXPECT_EQ(app_.pending_files(), 0u);
  EXPECT_EQ(read_error(), "Cannot read routine permissions");

  RoutineStore unwritable = app_.store();
  testing::TempDir dir;
  dir.write("file", "x");
  unwritable.path = dir / "file" / "routine-access.json";
  EXPECT_EQ(write_routine_grants(unwritable, {}).error().message,
            "Cannot create the routine permission store");
}

// A writer in a process of its own, killed from outside (SIGKILL) at random moments of its
// changes, most of them in its keychain step: every kill leaves a store that verifies and holds
// the grants from before the change or from after it, and the next write removes what the
// killed ones left beside it.
TEST_F(RoutineStoreTest, AWriterKilledAnywhereLeavesAStoreThatVerifies) {
  const std::vector<RoutineGrant> lists[] = {
      {app_.grant("/srv/one", std::nullopt)},
      {app_.grant("/srv/two", std::string(kRoutineId)), app_.grant("/srv/three", std::nullopt)}};
  testing::TempDir files;
  std::vector<std::string> args = {app_.store_path().string(), app_.store().account};
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    const std::string name = "grants" + std::to_string(i) + ".json";
    files.write(name, tellune::json::write(lists[i]));
    args.push_back((files / name).string());
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> writes_before_kill(1, 4);
  for (int kill = 0; kill < 40; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    platform::Child writer = testing::start_program(
        "the routine writer",
        {.program = testing::built_file("tests/routine_access/routine_writer"),
         .args = args,
         .in = platform::Stdio::null(),
         .out = platform::Stdio::pipe()});
    const platform::UniqueFd out = writer.take_stdout();
    testing::LineReader lines(out.get());
    // Killed while it is already on its way through the next change.
    for (int writes = writes_before_kill(random); writes > 0; --writes)
      ASSERT_EQ(lines.next(std::chrono::minutes(1)), "written");
    writer.kill_group();
    ASSERT_TRUE(writer.wait());

    const Result<std::vector<RoutineGrant>> stored = read_routine_grants(app_.store());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_THAT(roots(*stored), ::testing::AnyOf(roots(lists[0]), roots(lists[1])));
  }
  const std::vector<RoutineGrant> kept = *read_routine_grants(app_.store());
  ASSERT_TRUE(change_routine_grants(app_.app(), [](std::vector<RoutineGrant>&) {}));
  EXPECT_EQ(app_.pending_files(), 0u);
  EXPECT_EQ(app_.stored_digest(), sha256_hex(read_file(app_.store_path())));
  EXPECT_EQ(roots(read()), roots(kept));
}

TEST_F(RoutineStoreTest, MaintenanceKeepsWhatEachCallerAsksFor) {
  const shell_core::DeviceIdentity other{.origin = std::string(testing::kRoutineOrigin),
                                         .user_id = *Uuid::parse(kRoutineId),
                                         .device_id = app_.identity().device_id};
  RoutineGrant others = app_.grant("/srv/others", std::nullopt);
  others.identity = grant_identity(other);
  const std::vector<RoutineGrant> grants = {
      app_.grant("/srv/work", std::string(kRoutineId)), app_.grant("/srv/work/sub", std::nullopt),
      app_.grant("/srv/Work", std::nullopt), app_.grant("/srv/work", std::nullopt), others};

  app_.save(grants);
  ASSERT_TRUE(remove_routine_grants_in_folder(app_.app(), "/srv/work"));
  EXPECT_EQ(roots(read()), (std::vector<std::string>{"/srv/work/sub", "/srv/Work", "/srv/others"}));

  app_.save(grants);
  ASSERT_TRUE(keep_account_routine_grants(app_.app(), app_.identity()));
  EXPECT_EQ(roots(read()), (std::vector<std::string>{"/srv/work/sub", "/srv/Work", "/srv/work"}));

  app_.save(grants);
  ASSERT_TRUE(keep_account_routine_grants(app_.app(), std::nullopt));
  EXPECT_EQ(roots(read()),
            (std::vector<std::string>{"/srv/work/sub", "/srv/Work", "/srv/work", "/srv/others"}));
  EXPECT_EQ(app_.stored_digest(), sha256_hex(read_file(app_.store_path())));
}

TEST_F(RoutineStoreTest, TakingAccessBackEmptiesARefusedStoreAndStillReportsIt) {
  const auto remove = [](const framework::App& app) {
    return remove_routine_grants_in_folder(app, "/srv/work");
  };
  const auto keep = [](const framework::App& app) {
    return keep_account_routine_grants(app, std::nullopt);
  };
  for (const auto& take_back : {std::function<Result<void>(const framework::App&)>(remove),
                                std::function<Result<void>(const framework::App&)>(keep)}) {
    app_.save({app_.grant("/srv/other", std::nullopt)});
    app_.write_store(read_file(app_.store_path()) + " ", false);
    EXPECT_EQ(take_back(app_.app()).error().message, kUnverified);
    EXPECT_EQ(read_file(app_.store_path()), "[]");
    EXPECT_TRUE(read().empty());
  }
}

// The server revoking this computer while the store is refused: the clean-up still takes back
// the folder grants, empties the store and reports the store's refusal.
TEST_F(RoutineStoreTest, ARevocationTakesAccessBackFromARefusedStore) {
  testing::TempDir folder;
  ASSERT_TRUE(app::settings_of(app_.app())
                  .add_local_grant(folder.path().string(), settings::Grant::Mode::kReadOnly));
  app_.save({app_.grant("/srv/work", std::nullopt)});
  app_.write_store(read_file(app_.store_path()) + " ", false);

  const Result<void> cleared =
      async::run(app_.runtime(), device::clear_device_state(app_.app(), false));
  EXPECT_EQ(cleared ? "cleared" : cleared.error().message, kUnverified);
  EXPECT_EQ(read_file(app_.store_path()), "[]");
  EXPECT_TRUE(app::settings_of(app_.app()).load_settings_or_default().local_grants.empty());
}

TEST_F(RoutineStoreTest, ABrokenLockRefusesEverythingButClearing) {
  app_.save({app_.grant("/srv/work", std::nullopt)});
  const std::string before = read_file(app_.store_path());
  try {
    const auto guard = lock_routine_access(app_.app());
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  constexpr std::string_view kBroken = "Routine permissions are unavailable";
  EXPECT_EQ(remove_routine_grants_in_folder(app_.app(), "/srv/work").error().message, kBroken);
  EXPECT_EQ(keep_account_routine_grants(app_.app(), std::nullopt).error().message, kBroken);
  EXPECT_EQ(routine_grants(app_.app(), *Uuid::parse(testing::kRoutineOrganization),
                           *Uuid::parse(testing::kRoutineUser))
                .error()
                .message,
            kBroken);
  EXPECT_EQ(read_file(app_.store_path()), before);
  ASSERT_TRUE(clear_routine_grants(app_.app()));
  EXPECT_EQ(read_file(app_.store_path()), "[]");
}

// Approvals, revocations and checks from several threads at once: each change is whole, so the
// file always matches its digest and every approval that was not revoked is there.
TEST_F(RoutineStoreTest, ConcurrentAllowRevokeAndCheckKeepTheFileMatchingItsDigest) {
  testing::TempDir folders;
  constexpr int kRounds = 6;
  for (int i = 0; i < kRounds * 2; ++i)
    app_.dialogs().script("Allow routine");
  const Uuid organization = *Uuid::parse(testing::kRoutineOrganization);
  const Uuid user = *Uuid::parse(testing::kRoutineUser);

  std::vector<std::string> kept_roots;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    const fs::path root = fs::canonical(folders.path()) / ("t" + std::to_string(t));
    fs::create_directories(root);
    kept_roots.push_back(root.string());
    threads.emplace_back([&, root] {
      for (int i = 0; i < kRounds; ++i) {
        RoutineRequest request{.organization_id = std::string(testing::kRoutineOrganization),
                               .routine_id = std::nullopt,
                               .user_id = std::string(testing::kRoutineUser),
                               .device_id = std::string(testing::kRoutineDevice),
                               .name = "r",
                               .root = root.string(),
                               .operations = {.read = true, .write = false, .execute = false}};
        auto allowed = async::run(app_.runtime(), routine_allow(app_.app(), request));
        ASSERT_TRUE(allowed && *allowed) << (allowed ? "cancelled" : allowed.error().message);
        RoutineContext scope{.grant_id = (*allowed)->id,
                             .organization_id = std::string(testing::kRoutineOrganization),
                             .routine_id = std::string(kRoutineId),
                             .user_id = std::string(testing::kRoutineUser),
                             .device_id = std::string(testing::kRoutineDevice),
                             .operations = {.read = true, .write = false, .execute = false}};
        EXPECT_TRUE(authorize_routine_operation(app_.app(), scope, root.string(), "fs.read"));
        if (i + 1 < kRounds) {
          EXPECT_TRUE(routine_revoke(app_.app(), *Uuid::parse((*allowed)->id), organization, user));
          EXPECT_FALSE(authorize_routine_operation(app_.app(), scope, root.string(), "fs.read"));
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(app_.stored_digest(), sha256_hex(read_file(app_.store_path())));
  std::vector<std::string> stored = roots(read());
  std::ranges::sort(stored);
  EXPECT_EQ(stored, kept_roots);
  EXPECT_EQ(app_.pending_files(), 0u);
}

}  // namespace
}  // namespace tellune::local_work
