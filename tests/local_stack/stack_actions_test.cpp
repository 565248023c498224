// The operations on a registered instance: the update to the carried release, the command that
// asks before it runs, and the start and stop of the menus with what the floating character
// says of them. A fake docker on PATH writes down each Compose step (its compose file and
// arguments) and fails the ones the test names, the instance's servers answer on loopback, and the
// stack folder, its backups and the progress events are read as the console would see them.

#include "src/local_stack/stack_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <sstream>

#include "framework/permissions.hpp"
#include "src/local_stack/deployment_template.hpp"
#include "src/local_stack/platform_release.hpp"
#include "src/local_stack/progress.hpp"
#include "src/local_stack/stack_update.hpp"
#include "src/local_stack/update_local.hpp"
#include "tests/local_stack/fake_docker.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_instance.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::local_stack {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kStackInstanceId[] = "5d1c2b3a-4f5e-4d6c-8b7a-9e8f7a6b5c4d";

// The Compose steps as the fake writes them down: the compose file, then the arguments.
const std::string kVersionCheck =
    "docker-compose.yml run --rm --no-deps --pull never -T --entrypoint python app -c from app "
    "import __version__; print(__version__)";
const std::string kPull = "docker-compose.update.yml --progress plain pull";
const std::string kDatabaseUp = "docker-compose.yml up --detach --wait db";
const std::string kPause = "docker-compose.yml stop app worker";
const std::string kDump =
    "docker-compose.yml exec -T db sh -c exec pg_dump -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\" "
    "--format=custom";
const std::string kMedia =
    "docker-compose.yml run --rm --no-deps -T --entrypoint tar app -czf - -C /app/media .";
const std::string kUp = "docker-compose.yml up --detach";

// A docker whose Compose commands succeed unless a file in the test folder says otherwise:
// "fail-pull", "fail-dump", "fail-restart" (an "up" while .env names an older release),
// "fail-new" (an "up" once it names the carried one), and "break-switch", which makes the media
// archive take away what the switch of release needs and what would put the old files back.
// While "hold" exists, an "up" waits for "go".
// The images answer the version check with the contents of "image-version".
FakeDocker update_docker(const testing::TempDir& dir) {
  const std::string at = "'" + dir.path().string() + "/";
  return {
      .info_ending = "echo 8589934592",
      .compose_body =
          "file=\"$7\"; shift 9\n"
          "printf '%s\\n' \"$file $*\" >> " +
          at +
          "steps'\n"
          "case \"$*\" in\n"
          "  'run --rm --no-deps --pull never -T --entrypoint python app '*)\n"
          "    cat " +
          at +
          "image-version' ;;\n"
          "  *pull)\n"
          "    printf '%s\\n' \"MORVIK_VERSION=${MORVIK_VERSION-unset}\" >> " +
          at +
          "pull.env'\n"
          "    if [ -e " +
          at +
          "fail-pull' ]; then\n"
          "      echo 'Error response from daemon: unauthorized' >&2; exit 1\n"
          "    fi\n"
          "    echo ' app Pulled' >&2 ;;\n"
          "  'exec -T db '*)\n"
          "    if [ -e " +
          at +
          "fail-dump' ]; then echo 'pg_dump: error' >&2; exit 1; fi\n"
          "    printf 'PGDMP' ;;\n"
          "  'run --rm --no-deps -T --entrypoint tar '*)\n"
          "    if [ -e " +
          at +
          "break-switch' ]; then\n"
          "      rm -f docker-compose.update.yml backups/*/.env\n"
          "    fi\n"
          "    printf 'media' ;;\n"
          "  'up --detach')\n"
          "    while [ -e " +
          at + "hold' ] && [ ! -e " + at +
          "go' ]; do /bin/sleep 0.05; done\n"
          "    if grep -qx 'MORVIK_VERSION=1.90.1' .env; then failing=" +
          at +
          "fail-new'\n"
          "    else failing=" +
          at +
          "fail-restart'; fi\n"
          "    if [ -e \"$failing\" ]; then echo 'container exited' >&2; exit 1; fi ;;\n"
          "esac\n"
          "exit 0",
  };
}

// An application whose windows "main" and "blobby" may hear events.
framework::AppConfig listening_windows() {
  return {.capabilities = framework::parse_capability_file(
                              R"([{"identifier":"test-events","webviews":["main","blobby"],)"
                              R"("permissions":["core:event:allow-listen"]}])")
                              .value()};
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("DOCKER_HOST", "unix:///run/fake-docker.sock");
    env_.unset("DOCKER_CONTEXT");
    write_fake_docker(dir_, "bin", update_docker(dir_));
    const Instance& registered = instance_;
    dir_.write("config/com.brisca.tellune/local-instances.json",
               R"([{"id":")" + registered.id + R"(","name":"Home lab","frontend_port":)" +
                   std::to_string(registered.frontend_port) + R"(,"api_port":)" +
                   std::to_string(registered.api_port) + R"(,"installed":true}])");
    dir_.write(stack() / "docker-compose.yml", "old template\n");
    dir_.write("image-version", "1.89.0\n");
    open_windows();
  }

  // The console and the floating character, where the events go.
  void open_windows() {
    app_->open_window("main");
    app_->open_window("blobby");
  }

  std::filesystem::path stack() const {
    return std::filesystem::path("data/com.brisca.tellune/local-stacks") / kStackInstanceId;
  }
  std::string stack_file(const char* name) const {
    return testing::read_file(dir_ / stack() / name);
  }
  void write_env(const std::string& text) const { dir_.write(stack() / ".env", text); }
  void touch(const char* name) const { dir_.write(name, ""); }

  Result<void> update() const {
    return run_local_stack_operation(app_->app(), instance_, StackMode::kUpdate);
  }

  // The Compose steps run so far, one a line.
  std::vector<std::string> steps() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(dir_ / "steps"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // The "local:progress" events to "main" that carry a detail, as "step: detail".
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& event : app_->backend().events()) {
      if (event.label != "main" || event.event != kProgressEvent)
        continue;
      const boost::json::object& body = event.payload.as_object();
      if (body.at("detail").is_string() && body.at("step") != "download")
        out.push_back(std::string(body.at("step").as_string()) + ": " +
                      std::string(body.at("detail").as_string()));
    }
    return out;
  }

  std::vector<std::filesystem::path> backups() const {
    std::vector<std::filesystem::path> found;
    if (std::filesystem::exists(dir_ / stack() / "backups"))
      for (const auto& entry : std::filesystem::directory_iterator(dir_ / stack() / "backups"))
        found.push_back(entry.path());
    return found;
  }

  // In memory: the update wants 4 GiB free where the stack folder is.
  testing::TempDir dir_{"/dev/shm"};
  testing::EnvOverride env_;
  testing::FakeInstance servers_{kStackInstanceId};
  const Instance instance_ = servers_.instance(kStackInstanceId);
  std::optional<StackApp> app_{std::in_place, listening_windows()};
};

TEST_F(UpdateTest, EveryStepRunsInOrderAndTheStackEndsOnTheCarriedRelease) {
  struct Case {
    std::string name;
    std::string env;
    // The version check runs only when .env records no release.
    bool asks_images;
  };
  const Case cases[] = {
      {"an older release", "SECRET_KEY=kept\r\nMORVIK_VERSION=1.89.0\r\nPORT=1\r\n", false},
      {"no release recorded", "SECRET_KEY=kept\nPORT=1\n", true},
      {"the carried release again", "MORVIK_VERSION=\"1.90.1\"\nSECRET_KEY=kept\nPORT=1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_env(c.env);
    dir_.write(stack() / "docker-compose.yml", "old template\n");
    std::filesystem::remove(dir_ / "steps");
    const std::size_t backups_before = backups().size();

    const Result<void> updated = update();
    ASSERT_TRUE(updated) << updated.error().message;
    std::vector<std::string> expected = {kPull, kDatabaseUp, kPause, kDump, kMedia, kUp};
    if (c.asks_images)
      expected.insert(expected.begin(), kVersionCheck);
    EXPECT_EQ(steps(), expected);

    EXPECT_EQ(stack_file(".env"), "MORVIK_VERSION=1.90.1\nSECRET_KEY=kept\nPORT=1\n");
    EXPECT_EQ(stack_file("docker-compose.yml"), deployment_template());
    EXPECT_FALSE(std::filesystem::exists(dir_ / stack() / "docker-compose.update.yml"));
    ASSERT_EQ(backups().size(), backups_before + 1);
  }
  EXPECT_EQ(testing::read_file(dir_ / "pull.env"),
            "MORVIK_VERSION=1.90.1\nMORVIK_VERSION=1.90.1\nMORVIK_VERSION=1.90.1\n");
  // The backup holds the files as they were before the last update.
  for (const std::filesystem::path& backup : backups())
    EXPECT_EQ(testing::read_file(backup / "docker-compose.yml"), "old template\n");
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            std::string("backup: ") + kBackupProgress,
                            std::string("restart: ") + kRestartProgress,
                            std::string("backup: ") + kBackupProgress,
                            std::string("restart: ") + kRestartProgress,
                            std::string("backup: ") + kBackupProgress,
                            std::string("restart: ") + kRestartProgress,
                        }));
  EXPECT_GE(servers_.frontend_requests(), 3);
}

TEST_F(UpdateTest, AWorkspaceOnANewerOrUnknownReleaseIsRefusedBeforeAnyDownload) {
  struct Case {
    std::string name;
    std::string env;
    std::string image_answer;
    std::string error;
  };
  const Case cases[] = {
      {"a newer release recorded", "MORVIK_VERSION=1.91.0\n", "", std::string(kNewerRelease)},
      {"a newer release by number", "MORVIK_VERSION=1.100.0\n", "", std::string(kNewerRelease)},
      {"newer images", "A=1\n", "  1.91.0 \n", std::string(kNewerRelease)},
      {"images that answer no release", "A=1\n", "1.91\n", std::string(kInvalidRelease)},
      {"images that answer bytes", "A=1\n", "1.\xff.0\n", std::string(kUnreadableRelease)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_env(c.env);
    dir_.write("image-version", c.image_answer);
    std::filesystem::remove(dir_ / "steps");
    const Result<void> updated = update();
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, c.error);
    for (const std::string& step : steps())
      EXPECT_EQ(step, kVersionCheck);
    EXPECT_FALSE(std::filesystem::exists(dir_ / stack() / "docker-compose.update.yml"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pull.env"));
    EXPECT_EQ(stack_file(".env"), c.env);
  }
}

TEST_F(UpdateTest, AFailedDownloadLeavesTheOldReleaseRunning) {
  write_env("MORVIK_VERSION=1.89.0\n");
  touch("fail-pull");
  const Result<void> updated = update();
  ASSERT_FALSE(updated);
  EXPECT_THAT(updated.error().message, StartsWith("Could not download the update. "));
  EXPECT_EQ(steps(), std::vector<std::string>{kPull});
  EXPECT_EQ(stack_file("docker-compose.update.yml"), deployment_template());
  EXPECT_EQ(stack_file(".env"), "MORVIK_VERSION=1.89.0\n");
  EXPECT_TRUE(progress().empty());
}

TEST_F(UpdateTest, AFailedBackupStartsTheOldReleaseAgainAndSaysBothFailures) {
  const std::string backup_failed =
      "Could not back up the local workspace. The update was not applied.";
  struct Case {
    std::string name;
    bool restart_fails;
  };
  for (const Case& c : {Case{"the restart works", false}, Case{"the restart fails too", true}}) {
    SCOPED_TRACE(c.name);
    write_env("MORVIK_VERSION=1.89.0\nSECRET_KEY=kept\n");
    std::filesystem::remove(dir_ / "steps");
    touch("fail-dump");
    if (c.restart_fails)
      touch("fail-restart");
    const Result<void> updated = update();
    ASSERT_FALSE(updated);
    if (c.restart_fails)
      EXPECT_THAT(updated.error().message,
                  StartsWith(backup_failed + " Could not restart the existing version. "));
    else
      EXPECT_EQ(updated.error().message, backup_failed);
    EXPECT_EQ(steps(), (std::vector<std::string>{kPull, kDatabaseUp, kPause, kDump, kUp}));
    EXPECT_EQ(stack_file(".env"), "MORVIK_VERSION=1.89.0\nSECRET_KEY=kept\n");
    EXPECT_EQ(stack_file("docker-compose.yml"), "old template\n");
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(UpdateTest, ANewReleaseThatDoesNotStartNamesTheBackup) {
  write_env("MORVIK_VERSION=1.89.0\n");
  touch("fail-new");
  const Result<void> updated = update();
  ASSERT_FALSE(updated);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_THAT(updated.error().message, StartsWith("Could not start the updated Tellune. "));
  EXPECT_THAT(
      updated.error().message,
      EndsWith(" A backup of the previous database, files and keys is saved in " +
               backups()[0].string() + ". Retry the update; no database downgrade was attempted."));
  // Nothing is rolled back.
  EXPECT_EQ(stack_file(".env"), "MORVIK_VERSION=1.90.1\n");
  EXPECT_EQ(steps().back(), kUp);
}

TEST_F(UpdateTest, AStackThatCannotBeSwitchedNorPutBackIsNotStartedOnTheNewRelease) {
  write_env("MORVIK_VERSION=1.89.0\n");
  touch("break-switch");
  const Result<void> updated = update();
  ASSERT_FALSE(updated);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(updated.error().message,
            "No such file or directory. Could not restore the previous configuration: No such "
            "file or directory. Tellune was not restarted, because its settings name the new "
            "release; its previous settings are saved in " +
                backups()[0].string() + ".");
  // No "up" after the pause.
  EXPECT_EQ(steps().back(), kMedia);
  EXPECT_EQ(stack_file(".env"), "MORVIK_VERSION=1.90.1\n");
}

// The command, with the dialog answered from the test's script.
class UpdateLocalCommand : public UpdateTest {
 protected:
  Result<bool> command(const std::string& id) const {
    return boost::asio::co_spawn(app::runtime_of(app_->app()).executor(),
                                 update_local(app_->app(), id), boost::asio::use_future)
        .get();
  }
};

TEST_F(UpdateLocalCommand, AsksWithItsOwnTextsAndCancelRunsNothing) {
  write_env("MORVIK_VERSION=1.89.0\n");
  app_->dialogs().script("Cancel");
  const Result<bool> cancelled = command(kStackInstanceId);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_FALSE(*cancelled);
  // A dialog closed without a choice declines too.
  const Result<bool> closed = command(kStackInstanceId);
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_FALSE(*closed);

  const std::vector<framework::DialogRecord> records = app_->dialogs().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].title, "Cập nhật không gian làm việc cục bộ?");
  EXPECT_EQ(records[0].text,
            "Update Home lab to workspace version 1.90.1? A backup of the database, files and "
            "keys is saved before applying the update. The workspace restarts and is briefly "
            "unavailable. Finish any running work first. This does not update the desktop app.");
  EXPECT_EQ(records[0].buttons, (std::vector<std::string>{"Back up and update", "Cancel"}));
  EXPECT_EQ(fake_docker_calls(dir_, "bin"), "");
  EXPECT_TRUE(app_->backend().events().empty());
}

TEST_F(UpdateLocalCommand, TheConfirmedUpdateDecidesItselfWhetherItMayRun) {
  // Listed as not updatable, still offered; the update's own check refuses it.
  write_env("MORVIK_VERSION=1.91.0\n");
  app_->dialogs().script("Back up and update");
  std::string braced = std::string("{") + kStackInstanceId + "}";
  const Result<bool> refused = command(braced);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNewerRelease);

  write_env("MORVIK_VERSION=1.89.0\n");
  app_->dialogs().script("Back up and update");
  const Result<bool> updated = command(kStackInstanceId);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_TRUE(*updated);
  EXPECT_EQ(stack_file(".env"), "MORVIK_VERSION=1.90.1\n");
}

TEST_F(UpdateLocalCommand, RefusalsBeforeTheDialog) {
  dir_.write("config/com.brisca.tellune/local-instances.json",
             std::string(R"([{"id":")") + kStackInstanceId +
                 R"(","name":"Half","frontend_port":3001,"api_port":8001,"installed":false}])");
  const Result<bool> unfinished = command(kStackInstanceId);
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().message, "Finish setting up this instance first.");
  const Result<bool> unknown = command("6d1c2b3a-4f5e-4d6c-8b7a-9e8f7a6b5c4d");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "This local instance no longer exists.");
  EXPECT_TRUE(app_->dialogs().records().empty());
  EXPECT_EQ(fake_docker_calls(dir_, "bin"), "");
}

TEST_F(UpdateLocalCommand, ADialogThatNeverAnswersEndsWithASentence) {
  write_env("MORVIK_VERSION=1.89.0\n");
  app_.reset();
  app_.emplace(listening_windows(), false);
  open_windows();
  const Result<bool> unanswered = command(kStackInstanceId);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message, "The dialog ended without giving an answer.");
  EXPECT_EQ(fake_docker_calls(dir_, "bin"), "");
}

// The menus' start and stop of the instance the console is on.
class AnnounceStackState : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    write_env("MORVIK_VERSION=1.90.1\n");
    dir_.write("config/com.brisca.tellune/server.json",
               R"({"server_url":")" + instance_loopback_url(instance_).href() + R"("})");
  }

  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& event : app_->backend().events()) {
      if (event.label == "blobby" && event.event == "desktop:say")
        out.emplace_back(event.payload.as_string());
    }
    return out;
  }
};

TEST_F(AnnounceStackState, SaysThatTelluneStartsOrStopsOrWhyNot) {
  announce_stack_state(app_->app(), StackMode::kStart);
  announce_stack_state(app_->app(), StackMode::kStop);
  touch("fail-restart");
  dir_.write(stack() / ".env", "MORVIK_VERSION=1.89.0\n");
  announce_stack_state(app_->app(), StackMode::kStart);
  const std::vector<std::string> texts = said();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Tellune is starting.");
  EXPECT_EQ(texts[1], "Tellune is stopped.");
  EXPECT_THAT(texts[2], StartsWith("Could not start Tellune. "));
  EXPECT_EQ(steps(), (std::vector<std::string>{kUp, "docker-compose.yml stop", kUp}));

  // A console on another server has no instance to act on.
  dir_.write("config/com.brisca.tellune/server.json",
             R"({"server_url":"https://morvik.example/"})");
  announce_stack_state(app_->app(), StackMode::kStop);
  EXPECT_EQ(said().back(), "Choose a managed local instance first.");
  EXPECT_EQ(steps().size(), 3u);
}

TEST_F(AnnounceStackState, AStopNeverAsksForTheEngineThatAStartNeeds) {
  FakeDocker stopped = update_docker(dir_);
  stopped.info_ending = "exit 1";
  write_fake_docker(dir_, "bin", stopped);
  announce_stack_state(app_->app(), StackMode::kStop);
  EXPECT_EQ(said(), std::vector<std::string>{"Tellune is stopped."});
  EXPECT_THAT(fake_docker_calls(dir_, "bin"), ::testing::Not(HasSubstr("info")));

  // A start goes no further than the engine that does not answer.
  announce_stack_state(app_->app(), StackMode::kStart);
  ASSERT_EQ(said().size(), 2u);
  EXPECT_NE(said().back(), "Tellune is starting.");
  EXPECT_EQ(steps(), std::vector<std::string>{"docker-compose.yml stop"});
}

TEST_F(AnnounceStackState, ASecondStartWhileOneRunsIsRefusedAndSaysSo) {
  touch("hold");
  auto first =
      std::async(std::launch::async, [&] { announce_stack_state(app_->app(), StackMode::kStart); });
  ASSERT_TRUE(testing::wait_until([&] { return !steps().empty(); }, 20s));
  announce_stack_state(app_->app(), StackMode::kStart);
  touch("go");
  first.get();
  EXPECT_EQ(said(), (std::vector<std::string>{"Another local instance operation is still running.",
                                              "Tellune is starting."}));
  EXPECT_EQ(steps(), std::vector<std::string>{kUp});
}

}  // namespace
}  // namespace tellune::local_stack
