#include "src/settings/settings_store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "base/async/blocking_call.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/slow_flush.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::settings {
namespace {

namespace fs = std::filesystem;
using tellune::testing::read_file;
using tellune::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kDamaged = R"({"server_url": 42})";

// Entered before any thread starts, so that every thread of the program has these mounts.
const std::optional<std::string> kNoPrivateMounts = testing::enter_private_mounts();

// In a child process: lets files grow to 64 bytes only, so the next write of the settings
// stops inside the write (by SIGXFSZ, or with EFBIG when `ignore_signal`).
void limit_file_size(bool ignore_signal) {
  if (ignore_signal)
    ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{64, 64};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

std::vector<PinnedAgent> long_list() {
  return {{std::string(500, 'a'), "x"}};
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // The configuration folder does not exist yet: the first write creates it.
  fs::path folder() const { return temp_ / "config" / "com.brisca.tellune"; }
  fs::path file() const { return folder() / "server.json"; }
  fs::path aside() const { return folder() / "server.json.invalid"; }
  void put(std::string_view text) const {
    temp_.write(file().lexically_relative(temp_.path()), text);
  }
  void put_beside(const std::string& name) const {
    temp_.write((folder() / name).lexically_relative(temp_.path()), "left");
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_;
  SettingsStore store_{folder()};
};

TEST_F(SettingsStoreTest, MissingFileGivesTheDefaultsAndTheFirstSetterCreatesIt) {
  ::testing::internal::CaptureStderr();
  const LoadedSettings loaded = store_.load_settings();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(loaded.notice);
  EXPECT_FALSE(fs::exists(folder()));

  const Result<Settings> saved = store_.mark_onboarded();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->onboarded);
  const std::string text = read_file(file());
  EXPECT_EQ(text, write_settings(*saved));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(store_.load_settings_or_default(), *saved);
  // The lock that every process changing the file takes is gone with the change.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"server.json"}));
}

TEST_F(SettingsStoreTest, DamagedFileIsSetAsideWithANotice) {
  put(kDamaged);
  ::testing::internal::CaptureStderr();
  const LoadedSettings loaded = store_.load_settings();
  const std::string printed = ::testing::internal::GetCapturedStderr();

  const std::string error = file().string() + " is not a saved shell configuration: ";
  EXPECT_THAT(printed, StartsWith(error));
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_EQ(loaded.settings, Settings{});
  ASSERT_TRUE(loaded.notice);
  EXPECT_THAT(*loaded.notice, StartsWith(error));
  EXPECT_THAT(*loaded.notice, HasSubstr("expected a string"));
  EXPECT_THAT(*loaded.notice,
              ::testing::EndsWith(" It was set aside as " + aside().string() + "."));
  EXPECT_EQ(*loaded.notice, printed.substr(0, printed.size() - 1) + " It was set aside as " +
                                aside().string() + ".");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read_file(aside()), kDamaged);

  // A second damaged file is set aside beside the first one, which stays as it was.
  put("{} trailing");
  ::testing::internal::CaptureStderr();
  const LoadedSettings second = store_.load_settings();
  ::testing::internal::GetCapturedStderr();
  const fs::path second_aside = folder() / "server.json.invalid.1";
  EXPECT_THAT(second.notice.value_or(""),
              ::testing::EndsWith(" It was set aside as " + second_aside.string() + "."));
  EXPECT_EQ(read_file(aside()), kDamaged);
  EXPECT_EQ(read_file(second_aside), "{} trailing");
  EXPECT_EQ(folder_entries(),
            (std::vector<std::string>{"server.json.invalid", "server.json.invalid.1"}));
}

TEST_F(SettingsStoreTest, SetterOnADamagedFileWritesTheDefaultsWithItsChange) {
  put(kDamaged);
  ::testing::internal::CaptureStderr();
  const Result<Settings> saved = store_.mark_onboarded();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error().message;
  Settings expected;
  expected.onboarded = true;
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(read_file(file()), write_settings(expected));
  EXPECT_EQ(read_file(aside()), kDamaged);
}

// A setter that reuses what it last wrote must still see every change made beside it: another
// store's setter, a person's edit, a damaged or a removed file.
TEST_F(SettingsStoreTest, SettersSeeTheFileAsItIsNowAfterTheirOwnWrite) {
  ASSERT_TRUE(store_.toggle_blobby());
  SettingsStore other(folder());
  ASSERT_TRUE(other.mark_onboarded());
  Result<Settings> saved = store_.set_window_preferences_setting(false, false);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->onboarded);
  EXPECT_EQ(saved->blobby.enabled, !Settings{}.blobby.enabled);

  Settings edited = *saved;
  edited.server_url = "https://edited.example.com/";
  put(write_settings(edited));
  saved = store_.toggle_blobby();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->server_url, "https://edited.example.com/");

  put(kDamaged);
  ::testing::internal::CaptureStderr();
  saved = store_.mark_onboarded();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error().message;
  Settings expected;
  expected.onboarded = true;
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(read_file(aside()), kDamaged);

  fs::remove(file());
  saved = store_.toggle_blobby();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->onboarded);
  EXPECT_EQ(read_file(file()), write_settings(*saved));
}

// Readers take the settings kept from the last read or write while the file is that very file,
// and read it again once anything replaced or wrote it: another store's setter, a hand edit, a
// removal. A write that fails leaves the file, and what readers see, as they were.
TEST_F(SettingsStoreTest, ReadersSeeTheFileAsItWasLastWrittenWhole) {
  if (kNoPrivateMounts)
    GTEST_SKIP() << *kNoPrivateMounts;
  const testing::SmallDisk disk(temp_.path());
  Result<Settings> saved = store_.set_window_preferences_setting(false, true);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(store_.load_settings().settings, *saved);
  EXPECT_EQ(store_.load_settings_unrepaired(), saved);

  SettingsStore other(folder());
  ASSERT_TRUE(other.mark_onboarded());
  EXPECT_TRUE(store_.load_settings().settings.onboarded);

  Settings edited = store_.load_settings().settings;
  edited.server_url = "https://edited.example.com/";
  put(write_settings(edited));
  EXPECT_EQ(store_.load_settings().settings, edited);

  disk.fill();
  const Result<Settings> refused = store_.toggle_blobby();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("Cannot write " + file().string()));
  EXPECT_EQ(store_.load_settings().settings, edited);
  EXPECT_EQ(read_file(file()), write_settings(edited));
  disk.make_room();

  fs::remove(file());
  EXPECT_EQ(store_.load_settings().settings, Settings{});
}

TEST_F(SettingsStoreTest, SetAsideThatFailsKeepsTheDamagedFileFromTheSetters) {
  if (kNoPrivateMounts)
    GTEST_SKIP() << *kNoPrivateMounts;
  put(kDamaged);
  // A folder that can be read but not changed: the damaged file cannot move.
  std::optional<testing::ReadOnlyFolder> read_only(folder());
  ::testing::internal::CaptureStderr();
  const LoadedSettings loaded = store_.load_settings();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.notice);
  EXPECT_THAT(*loaded.notice, HasSubstr(" It could not be set aside: "));
  EXPECT_EQ(read_file(file()), kDamaged);

  ::testing::internal::CaptureStderr();
  const Result<Settings> set = store_.toggle_blobby();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message,
              StartsWith(file().string() + " is not a saved shell configuration: "));
  EXPECT_THAT(set.error().message, HasSubstr(" It could not be set aside: "));
  EXPECT_EQ(read_file(file()), kDamaged);

  // Once the folder can be changed again, the next setter moves the file and goes ahead.
  read_only.reset();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store_.toggle_blobby());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(aside()), kDamaged);
  EXPECT_EQ(store_.load_settings().settings.blobby.enabled, !Settings{}.blobby.enabled);
}

TEST_F(SettingsStoreTest, UnrepairedLoadLeavesADamagedFileInPlace) {
  put(kDamaged);
  const Result<Settings> read = store_.load_settings_unrepaired();
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message,
              StartsWith(file().string() + " is not a saved shell configuration: "));
  EXPECT_EQ(read_file(file()), kDamaged);
  EXPECT_FALSE(fs::exists(aside()));
}

TEST_F(SettingsStoreTest, UnreadableFileIsNeitherMovedNorOverwritten) {
  // A folder in the place of the file: opening works, reading fails (also for root).
  fs::create_directories(file());
  const std::string error = "Cannot read " + file().string() + ": Is a directory";

  ::testing::internal::CaptureStderr();
  const LoadedSettings loaded = store_.load_settings();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), error + "\n");
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_EQ(loaded.notice, error);

  const Result<Settings> set = store_.mark_onboarded();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, error);
  const Result<void> saved = store_.save_settings(Settings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, error);
  const Result<Settings> unrepaired = store_.load_settings_unrepaired();
  ASSERT_FALSE(unrepaired);
  EXPECT_EQ(unrepaired.error().message, error);

  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(aside()));
}

TEST_F(SettingsStoreTest, WriteKilledMidwayLeavesTheOldFileWhole) {
  Settings old;
  old.server_url = "https://old.example/";
  ASSERT_TRUE(store_.save_settings(old));
  const std::string before = read_file(file());

  // The child may write only a few bytes: the kernel kills it inside the write.
  EXPECT_EXIT(
      {
        limit_file_size(false);
        (void)store_.set_pinned_agents(long_list());
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(store_.load_settings().settings, old);

  // With the signal ignored the write fails instead: the error says so and no temporary
  // file stays behind.
  EXPECT_EXIT(
      {
        limit_file_size(true);
        const Result<Settings> set = store_.set_pinned_agents(long_list());
        // Only a short answer fits through the limit.
        const std::string expected = "Cannot write " + file().string() + ": File too large";
        std::fputs(!set && set.error().message == expected ? "[refused]" : "[other]", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[refused\\]$");
  EXPECT_EQ(read_file(file()), before);
  std::vector<std::string> entries = folder_entries();
  std::erase_if(entries, [](const std::string& name) { return name.ends_with(".tmp"); });
  EXPECT_EQ(entries, (std::vector<std::string>{"server.json"}));
}

TEST_F(SettingsStoreTest, SiblingsOfWritesKilledMidwayGoAtTheNextRunsFirstWrite) {
  ASSERT_TRUE(store_.mark_onboarded());
  // A kill loop: each writer is killed by the kernel inside its write, before its rename.
  constexpr std::size_t kKilled = 5;
  for (std::size_t run = 0; run < kKilled; ++run) {
    EXPECT_EXIT(
        {
          limit_file_size(false);
          (void)store_.set_pinned_agents(long_list());
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGXFSZ), "");
  }
  auto temporaries = [&] {
    std::vector<std::string> names = folder_entries();
    std::erase_if(names, [](const std::string& name) { return !name.ends_with(".tmp"); });
    return names;
  };
  // Each killed writer left its sibling; none of them was replaced.
  ASSERT_EQ(temporaries().size(), kKilled);
  // Files that are not the writer's own siblings, and one a live writer holds, stay.
  const std::vector<std::string> others = {"server.json.notes.tmp", "server.json.0000000g.tmp",
                                           "other.json.12345678.tmp", "server.json.12345678"};
  for (const std::string& name : others)
    put_beside(name);
  put_beside("server.json.abcdef01.tmp");
  platform::UniqueFd held(::open((folder() / "server.json.abcdef01.tmp").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  // This run's store swept at its first write already; it does not list the folder again. The
  // lock file of the last killed writer is taken, and removed, by the next.
  std::vector<std::string> left = folder_entries();
  ASSERT_EQ(std::erase(left, ".server.json.lock"), 1u);
  ASSERT_TRUE(store_.toggle_blobby());
  EXPECT_EQ(folder_entries(), left);

  SettingsStore next_run(folder());
  ASSERT_TRUE(next_run.toggle_blobby());
  std::vector<std::string> want = others;
  want.push_back("server.json");
  want.push_back("server.json.abcdef01.tmp");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folder_entries(), want);
  EXPECT_TRUE(next_run.load_settings().settings.onboarded);
}

TEST_F(SettingsStoreTest, FailedWriteRemovesItsTemporaryFile) {
  ASSERT_TRUE(store_.mark_onboarded());
  EXPECT_EXIT(
      {
        limit_file_size(true);
        (void)store_.toggle_blobby();
        for (const auto& entry : fs::directory_iterator(folder()))
          std::fprintf(stderr, "[%s]", entry.path().filename().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[server.json\\]$");
}

TEST_F(SettingsStoreTest, RewriteKeepsThePermissionsOfTheFile) {
  ASSERT_TRUE(store_.mark_onboarded());
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(store_.toggle_blobby());
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsStoreTest, UnknownConfigurationFolder) {
  SettingsStore store([]() -> Result<fs::path> { return fail("HOME is not set"); });
  const std::string error = "No configuration directory for this account: HOME is not set";
  EXPECT_EQ(store.settings_path().error().message, error);
  ::testing::internal::CaptureStderr();
  const LoadedSettings loaded = store.load_settings();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_EQ(loaded.notice, error);
  EXPECT_EQ(store.mark_onboarded().error().message, error);
  EXPECT_EQ(store.save_settings(Settings{}).error().message, error);
  EXPECT_EQ(store.load_settings_unrepaired().error().message, error);
}

TEST_F(SettingsStoreTest, FolderThatCannotBeCreated) {
  temp_.write("blocker", "a file where a folder should be");
  SettingsStore store(temp_ / "blocker" / "inner");
  const Result<Settings> set = store.mark_onboarded();
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message,
              StartsWith("Cannot create " + (temp_ / "blocker" / "inner").string() + ": "));
}

TEST(SettingsStore, ConcurrentSettersKeepEveryChange) {
  // Each write is flushed to disk; a memory-backed folder keeps 1,600 of them quick while the
  // locking under test stays the same.
  tellune::testing::EnvOverride env;
  if (fs::is_directory("/dev/shm"))
    env.set("TMPDIR", "/dev/shm");
  const TempDir temp;
  SettingsStore store(temp / "config");
  constexpr int kThreads = 8;
  constexpr int kChanges = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "service-" + std::to_string(t);
      for (int i = 0; i < kChanges; ++i) {
        // Alternate between two setters that touch this thread's entry.
        const Result<Settings> set =
            i % 2 == 0
                ? store.add_local_service(
                      {id, "n", Service::Kind::kMcp, std::to_string(i), std::nullopt})
                : store.add_local_service({id, "n", Service::Kind::kModel, std::to_string(i), "m"});
        if (!set || !store.load_settings_unrepaired())
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
  const Settings settings = store.load_settings().settings;
  ASSERT_EQ(settings.local_services.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const auto found =
        std::find_if(settings.local_services.begin(), settings.local_services.end(),
                     [&](const Service& s) { return s.id == "service-" + std::to_string(t); });
    ASSERT_NE(found, settings.local_services.end());
    EXPECT_EQ(found->endpoint, std::to_string(kChanges - 1));
    EXPECT_EQ(found->kind, Service::Kind::kModel);
  }
}

// A setter waiting on a slow flush holds back no reader: a read on a thread that may not wait,
// as the window loop's, answers at once with the settings as last written, and with the new
// ones once the write is done.
TEST(SettingsStore, ReadersAnswerAtOnceWhileASetterWaitsOnASlowFlush) {
  constexpr auto kPatience = std::chrono::seconds(30);
  TempDir temp;
  ASSERT_TRUE(SettingsStore(temp / "config").mark_onboarded());
  testing::SlowFlush calls;
  SettingsStore store(temp / "config", calls);
  std::future<void> flushing = calls.flushing();
  std::future<Result<Settings>> setter = std::async(
      std::launch::async, [&] { return store.set_window_preferences_setting(false, false); });
  ASSERT_EQ(flushing.wait_for(kPatience), std::future_status::ready);
  std::future<Settings> read = std::async(std::launch::async, [&] {
    const async::ScopedDisallowBlocking loop;
    return store.load_settings().settings;
  });
  const bool answered = read.wait_for(kPatience) == std::future_status::ready;
  calls.go_on();
  ASSERT_TRUE(answered);
  const Settings before = read.get();
  EXPECT_TRUE(before.onboarded);
  EXPECT_EQ(before.window, Settings{}.window);
  ASSERT_TRUE(setter.get());
  EXPECT_FALSE(store.load_settings().settings.window.keep_running);
}

// Two programs changing the file at the same moment, as tellune-dev beside the application or a
// second copy: every change one of them answered as saved is in the file afterwards.
TEST_F(SettingsStoreTest, ProgramsWritingAtOnceLoseNoChange) {
  constexpr int kPrograms = 2;
  constexpr int kRounds = 50;
  const auto folder_of = [](int program, int round) {
    return "/work/" + std::to_string(program) + "-" + std::to_string(round);
  };
  const auto runs = testing::run_dev_tools_at_once(
      kPrograms, kRounds,
      [&](int program, int round) {
        return std::vector<std::string>{"settings", "set", "add_local_grant",
                                        "[\"" + folder_of(program, round) + "\",\"read_only\"]"};
      },
      temp_.path());
  std::set<std::string> answered;
  for (int program = 0; program < kPrograms; ++program) {
    for (int round = 0; round < kRounds; ++round) {
      const testing::DevToolRun& run = runs[program][round];
      ASSERT_EQ(run.code, 0) << run.err;
      answered.insert(folder_of(program, round));
    }
  }
  const Result<Settings> saved = read_settings_file(file());
  ASSERT_TRUE(saved) << saved.error().message;
  std::set<std::string> kept;
  for (const Grant& grant : saved->local_grants)
    kept.insert(grant.path);
  EXPECT_EQ(kept, answered);
  // Each holder removed its lock file as it let go, also when another waited on it.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"server.json"}));
}

TEST_F(SettingsStoreTest, AFailingHolderLeavesTheLockFree) {
  // A holder that throws inside the lock (as a panic does) must not keep it: the second call
  // would otherwise wait for ever.
  SettingsStore store([]() -> Result<fs::path> { throw std::runtime_error("panic"); });
  EXPECT_THROW(store.load_settings(), std::runtime_error);
  EXPECT_THROW(store.load_settings(), std::runtime_error);
}

TEST_F(SettingsStoreTest, ServerSwitchRenewsTheRevision) {
  const Result<Settings> first = store_.set_server_url("https://a.example/", Deployment::kServer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->server_url, "https://a.example/");
  EXPECT_EQ(first->deployment, Deployment::kServer);
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first->connection_revision, uuid_v4)) << first->connection_revision;
  const Result<Settings> second =
      store_.set_server_url("http://127.0.0.1:3000/", Deployment::kLocal);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->deployment, Deployment::kLocal);
  EXPECT_NE(second->connection_revision, first->connection_revision);
  EXPECT_EQ(store_.load_settings().settings, *second);
}

TEST_F(SettingsStoreTest, FolderGrantsAndTheConsentsInsideThem) {
  const Result<Settings> switched =
      store_.set_server_url("https://a.example/", Deployment::kServer);
  ASSERT_TRUE(switched);
  const std::string revision = switched->connection_revision;
  for (const char* root : {"/work/app", "/work/app/sub/deeper", "/work/apple", "/work"})
    ASSERT_TRUE(store_.add_coding_consent({root, revision, AgentId::kCodex, "acp"}));
  ASSERT_TRUE(store_.add_local_grant("/work/app", Grant::Mode::kReadOnly));
  ASSERT_TRUE(store_.add_local_grant("/other", Grant::Mode::kFullAccess));
  const Result<Settings> regranted =
      store_.add_local_grant("/work/app", Grant::Mode::kWorkspaceWrite);
  ASSERT_TRUE(regranted);
  EXPECT_EQ(regranted->local_grants,
            (std::vector<Grant>{{"/other", Grant::Mode::kFullAccess},
                                {"/work/app", Grant::Mode::kWorkspaceWrite}}));
  std::vector<std::string> roots;
  for (const Consent& consent : regranted->coding_consents)
    roots.push_back(consent.root);
  EXPECT_EQ(roots, (std::vector<std::string>{"/work/apple", "/work"}));

  ASSERT_TRUE(store_.add_coding_consent({"/other/x/", revision, AgentId::kClaudeCode, "a"}));
  const Result<Settings> revoked = store_.revoke_local_grant_setting("/other");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->local_grants,
            (std::vector<Grant>{{"/work/app", Grant::Mode::kWorkspaceWrite}}));
  EXPECT_EQ(revoked->coding_consents.size(), 2u);

  const Result<Settings> cleared = store_.clear_local_access();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->local_grants.empty());
  EXPECT_TRUE(cleared->coding_consents.empty());
  EXPECT_EQ(cleared->server_url, "https://a.example/");
}

TEST_F(SettingsStoreTest, ConsentsNeedTheCurrentRevisionAndAreKeptOnce) {
  const Result<Settings> switched =
      store_.set_server_url("https://a.example/", Deployment::kServer);
  ASSERT_TRUE(switched);
  const Consent current{"/r", switched->connection_revision, AgentId::kCodex, "acp"};
  ASSERT_TRUE(store_.add_coding_consent(current));
  ASSERT_TRUE(store_.add_coding_consent(current));
  const Result<Settings> stale =
      store_.add_coding_consent({"/r2", "old-revision", AgentId::kCodex, "acp"});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->coding_consents, std::vector<Consent>{current});
}

TEST_F(SettingsStoreTest, RememberedSessionsOnePerKeyNewestLastAtMost128) {
  const auto key = [](int i) {
    return ResumeKey{"scope", "/r/" + std::to_string(i), "c", AgentId::kClaudeCode};
  };
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(store_.remember_coding_session(key(i), "s" + std::to_string(i)));
  const Result<Settings> replaced = store_.remember_coding_session(key(5), "again");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->coding_sessions.size(), 128u);
  EXPECT_EQ(replaced->coding_sessions.back(), (Remembered{key(5), "again"}));
  EXPECT_EQ(replaced->coding_sessions.front().key, key(0));

  const Result<Settings> overflow = store_.remember_coding_session(key(200), "new");
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->coding_sessions.size(), 128u);
  EXPECT_EQ(overflow->coding_sessions.front().key, key(1));
  EXPECT_EQ(overflow->coding_sessions.back(), (Remembered{key(200), "new"}));

  ResumeKey other_agent = key(1);
  other_agent.agent = AgentId::kCodex;
  const Result<Settings> distinct = store_.remember_coding_session(other_agent, "codex");
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->coding_sessions.front().key, key(2));
}

TEST_F(SettingsStoreTest, ServicesReplacedById) {
  ASSERT_TRUE(store_.add_local_service({"a", "A", Service::Kind::kModel, "e1", "m"}));
  ASSERT_TRUE(store_.add_local_service({"b", "B", Service::Kind::kMcp, "e2", std::nullopt}));
  const Result<Settings> replaced =
      store_.add_local_service({"a", "A2", Service::Kind::kMcp, "e3", std::nullopt});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->local_services,
            (std::vector<Service>{{"b", "B", Service::Kind::kMcp, "e2", std::nullopt},
                                  {"a", "A2", Service::Kind::kMcp, "e3", std::nullopt}}));
  const Result<Settings> removed = store_.local_remove_service("b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->local_services.size(), 1u);
  EXPECT_EQ(removed->local_services[0].id, "a");
}

TEST_F(SettingsStoreTest, PreferenceSetters) {
  ASSERT_TRUE(store_.set_onboarding_language_setting("vi"));
  ASSERT_TRUE(store_.set_appearance_setting(Look::kMidnight, Mode::kDark));
  ASSERT_TRUE(store_.set_shortcut_binding(Action::kQuickAsk, std::nullopt));
  ASSERT_TRUE(store_.set_shortcut_binding(Action::kVoiceCall, "Alt+V"));
  ASSERT_TRUE(store_.set_window_preferences_setting(false, true));
  ASSERT_TRUE(store_.set_blobby_position(-20, 99999));
  ASSERT_TRUE(store_.toggle_blobby());
  ASSERT_TRUE(store_.choose_blobby_cast("mochi"));
  ASSERT_TRUE(store_.set_blobby_size(1.35));
  ASSERT_TRUE(store_.set_pinned_agents({{"id", "Agent"}}));

  const Settings settings = store_.load_settings().settings;
  EXPECT_EQ(settings.onboarding_language, "vi");
  EXPECT_EQ(settings.appearance, (Appearance{Look::kMidnight, Mode::kDark}));
  EXPECT_FALSE(settings.shortcuts.quick_ask);
  EXPECT_EQ(settings.shortcuts.voice_call, "Alt+V");
  EXPECT_EQ(settings.window, (WindowPreferences{false, true}));
  EXPECT_TRUE(settings.blobby.enabled);
  EXPECT_EQ(settings.blobby.character, Character{CastCharacter{"mochi"}});
  EXPECT_EQ(settings.blobby.size, 1.35);
  EXPECT_EQ(settings.blobby.position, (Position{-20, 99999}));
  EXPECT_EQ(settings.pinned_agents, (std::vector<PinnedAgent>{{"id", "Agent"}}));
  EXPECT_THAT(read_file(file()), HasSubstr("\"quick_ask\": null"));

  // Saving the character's record keeps the saved position whatever the argument holds.
  BlobbySettings blobby;
  blobby.enabled = false;
  blobby.chatter = Chatter::kChatty;
  blobby.character = CustomCharacter{"seed", 4};
  blobby.position = Position{1, 1};
  const Result<Settings> saved = store_.save_blobby_settings(blobby);
  ASSERT_TRUE(saved);
  blobby.position = Position{-20, 99999};
  EXPECT_EQ(saved->blobby, blobby);
}

}  // namespace
}  // namespace tellune::settings
