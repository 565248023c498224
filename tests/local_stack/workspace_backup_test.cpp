// The backup before an update, on real child processes: a fake docker that answers only the two
// Compose commands of a backup, word for word, runs the database dump against a real PostgreSQL
// cluster and the media archive with the host's tar; what it leaves is read back with
// pg_restore and tar.

#include "src/local_stack/workspace_backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "base/uuid.hpp"
#include "src/local_stack/stack_folder.hpp"
#include "tests/local_stack/fake_docker.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/postgres_cluster.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::local_stack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const Instance kInstance{.id = "3b241101-e2bb-4255-8caf-4136c566a962",
                         .name = "Home lab",
                         .frontend_port = 3001,
                         .api_port = 8001,
                         .installed = true};
// Generous for the real dump on a loaded machine; a command that stops for a full pipe would
// still end the test instead of hanging it.
constexpr BackupLimits kLimits{.per_command = std::chrono::seconds(120)};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const std::string& name : names_in(folder))
    contents[name] = testing::read_file(folder / name);
  return contents;
}

class WorkspaceBackup : public ::testing::Test {
 protected:
  // One cluster for the whole suite: its database "morvik" belongs to the role "morvik".
  static void SetUpTestSuite() {
    cluster_dir_.emplace();
    cluster_.emplace(*cluster_dir_);
    cluster_->sql("postgres", "CREATE ROLE morvik LOGIN");
    cluster_->sql("postgres", "CREATE DATABASE morvik OWNER morvik");
    cluster_->sql("morvik",
                  "SET ROLE morvik; CREATE TABLE notes (body text); "
                  "INSERT INTO notes VALUES ('first note'), ('second note')");
  }
  static void TearDownTestSuite() {
    cluster_.reset();
    cluster_dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(cluster_) << "the suite's PostgreSQL cluster did not start";
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("DOCKER_HOST", "unix:///run/fake-docker.sock");
    env_.unset("DOCKER_CONTEXT");
    // Only the database container knows them.
    env_.unset("POSTGRES_USER");
    env_.unset("POSTGRES_DB");
    ASSERT_TRUE(write_stack_folder(stack_, kInstance));
    fs::create_directories(media_);
    use_docker(run_dump(), archive_media());
    app_.emplace();
  }

  // The statements that run the dump's shell command line, its last argument, as the database
  // container would: with the container's variables, against the test's cluster.
  static std::string run_dump() {
    return "eval \"script=\\${$#}\"\n"
           "exec env PATH=" +
           std::string(testing::kPostgresBin) +
           ":\"$PATH\" POSTGRES_USER=morvik POSTGRES_DB=morvik PGHOST='" +
           cluster_->socket_dir().string() + "' sh -c \"$script\"";
  }

  std::string archive_media() const { return "exec tar -czf - -C '" + media_.string() + "' ."; }

  // A fake docker that answers the dump with `dump` and the archive with `archive`.
  void use_docker(const std::string& dump, const std::string& archive) {
    std::vector<std::string> compose = {"--config",
                                        (stack_ / "docker-public").string(),
                                        "compose",
                                        "--project-name",
                                        "morvik-" + kInstance.id,
                                        "--file",
                                        "docker-compose.yml",
                                        "--file",
                                        "docker-compose.desktop.yml"};
    const auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> args = compose;
      args.insert(args.end(), tail.begin(), tail.end());
      return args;
    };
    docker_ = write_fake_docker(
        dir_, "bin",
        {.compose_body = compose_answers(
             {{with({"exec", "-T", "db", "sh", "-c",
                     R"(exec pg_dump -U "$POSTGRES_USER" -d "$POSTGRES_DB" --format=custom)"}),
               dump},
              {with({"run", "--rm", "--no-deps", "-T", "--entrypoint", "tar", "app", "-czf", "-",
                     "-C", "/app/media", "."}),
               archive}})});
  }

  Result<fs::path> back_up(BackupLimits limits = kLimits) const {
    return back_up_workspace(app_->app(), {.docker = docker_, .folder = stack_}, kInstance, limits);
  }
  std::vector<std::string> calls() const { return lines_of(fake_docker_calls(dir_, "bin")); }
  fs::path backups() const { return stack_ / "backups"; }

  static ::testing::AssertionResult reads_as_dump_of(const fs::path& dump,
                                                     const std::vector<std::string>& rows) {
    const std::string pg_restore = std::string(testing::kPostgresBin) + "/pg_restore";
    const testing::ProgramRun list = testing::run_program(pg_restore, {"--list", dump.string()});
    if (list.code != 0 || list.out.find("TABLE public notes morvik") == std::string::npos)
      return ::testing::AssertionFailure() << "pg_restore --list: " << list.out << list.err;
    const testing::ProgramRun data =
        testing::run_program(pg_restore, {"--data-only", "--file=-", dump.string()});
    for (const std::string& row : rows) {
      if (data.code != 0 || data.out.find("\n" + row + "\n") == std::string::npos)
        return ::testing::AssertionFailure() << "no row " << row << " in: " << data.out;
    }
    return ::testing::AssertionSuccess();
  }

  static std::vector<std::string> archive_members(const fs::path& archive) {
    const testing::ProgramRun list = testing::run_program("tar", {"-tzf", archive.string()});
    EXPECT_EQ(list.code, 0) << list.err;
    std::vector<std::string> members = lines_of(list.out);
    std::ranges::sort(members);
    return members;
  }

  static inline std::optional<testing::TempDir> cluster_dir_;
  static inline std::optional<testing::PostgresCluster> cluster_;

  testing::TempDir dir_;
  testing::EnvOverride env_;
  const fs::path stack_ = dir_ / "stack";
  const fs::path media_ = dir_ / "media";
  fs::path docker_;
  std::optional<StackApp> app_;
};

TEST_F(WorkspaceBackup, HoldsTheDeploymentFilesTheDatabaseAndTheMediaMarkedCompleteLast) {
  dir_.write("media/avatar.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10));
  dir_.write("media/uploads/report.txt", "quarterly\n");

  const Result<fs::path> backup = back_up();
  ASSERT_TRUE(backup) << backup.error().message;

  EXPECT_EQ(backup->parent_path(), backups());
  const std::string name = backup->filename().string();
  const std::optional<Uuid> uuid = Uuid::parse(name);
  ASSERT_TRUE(uuid) << name;
  EXPECT_EQ(uuid->to_string(), name);
  EXPECT_EQ(uuid->bytes()[6] >> 4, 4) << "a version 4 UUID";
  EXPECT_EQ(names_in(*backup), (std::vector<std::string>{".env", "complete", "database.dump",
                                                         "docker-compose.desktop.yml",
                                                         "docker-compose.yml", "media.tar.gz"}));
  const std::string complete = testing::read_file(*backup / "complete");
  EXPECT_EQ(complete, "database, media and deployment keys\n");
  EXPECT_EQ(complete.size(), 36u);
  for (const char* copied : {".env", "docker-compose.yml", "docker-compose.desktop.yml"})
    EXPECT_EQ(testing::read_file(*backup / copied), testing::read_file(stack_ / copied)) << copied;

  EXPECT_TRUE(reads_as_dump_of(*backup / "database.dump", {"first note", "second note"}));
  EXPECT_EQ(archive_members(*backup / "media.tar.gz"),
            (std::vector<std::string>{"./", "./avatar.png", "./uploads/", "./uploads/report.txt"}));
  const testing::ProgramRun report = testing::run_program(
      "tar", {"-xzOf", (*backup / "media.tar.gz").string(), "./uploads/report.txt"});
  EXPECT_EQ(report.out, "quarterly\n");

  // The dump, then the archive, and nothing else.
  const std::vector<std::string> ran = calls();
  ASSERT_EQ(ran.size(), 2u) << fake_docker_calls(dir_, "bin");
  EXPECT_THAT(ran[0], HasSubstr(" exec -T db sh -c exec pg_dump"));
  EXPECT_THAT(ran[1], HasSubstr(" run --rm --no-deps -T --entrypoint tar app"));
}

TEST_F(WorkspaceBackup, ASecondBackupLiesBesideTheFirstAndLeavesItUntouched) {
  const Result<fs::path> first = back_up();
  ASSERT_TRUE(first) << first.error().message;
  const std::map<std::string, std::string> first_contents = contents_of(*first);
  cluster_->sql("morvik", "SET ROLE morvik; INSERT INTO notes VALUES ('third note')");

  const Result<fs::path> second = back_up();
  cluster_->sql("morvik", "DELETE FROM notes WHERE body = 'third note'");
  ASSERT_TRUE(second) << second.error().message;

  EXPECT_NE(*first, *second);
  EXPECT_EQ(names_in(backups()).size(), 2u);
  EXPECT_EQ(contents_of(*first), first_contents);
  EXPECT_TRUE(reads_as_dump_of(*second / "database.dump", {"first note", "third note"}));
  EXPECT_EQ(names_in(*second).size(), 6u);
}

TEST_F(WorkspaceBackup, DiagnosticsAreDrainedWhileTheDumpRuns) {
  // Far more than a pipe holds, written before the dump's first byte.
  use_docker("head -c 2097152 /dev/zero | tr '\\0' e >&2\n" + run_dump(), archive_media());
  const Result<fs::path> backup = back_up();
  ASSERT_TRUE(backup) << backup.error().message;
  EXPECT_TRUE(reads_as_dump_of(*backup / "database.dump", {"first note"}));
}

TEST_F(WorkspaceBackup, AnEmptyMediaFolderGivesAnEmptyArchive) {
  const Result<fs::path> backup = back_up();
  ASSERT_TRUE(backup) << backup.error().message;
  EXPECT_EQ(archive_members(*backup / "media.tar.gz"), std::vector<std::string>{"./"});
  EXPECT_EQ(testing::read_file(*backup / "complete").size(), 36u);
}

TEST_F(WorkspaceBackup, AFailedStepLeavesNoBackupFolderAndNoProcess) {
  const fs::path pids = dir_ / "pids";
  const std::string record = "echo $$ >> '" + pids.string() + "'\n";
  const std::string archive = archive_media();
  struct Case {
    std::string name;
    std::string dump;
    std::string archive;
    BackupLimits limits;
    std::string message;
  };
  const Case cases[] = {
      {"the dump fails", record + "printf PGDMP; echo 'pg_dump: error: no database' >&2; exit 1",
       archive, kLimits, "Could not back up the local workspace. The update was not applied."},
      {"the dump hangs with a child of its own in a session of its own",
       record + "setsid /bin/sleep 60 & echo $! >> '" + pids.string() + "'\nwait", archive,
       BackupLimits{.per_command = 2s},
       "The workspace backup took too long. The update was not applied."},
      {"the archive fails after the dump", run_dump(),
       record + "echo 'tar: /app/media: Cannot open' >&2; exit 2", kLimits,
       "Could not back up the local workspace. The update was not applied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    use_docker(c.dump, c.archive);

    const Result<fs::path> backup = back_up(c.limits);
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().message, c.message);
    EXPECT_EQ(names_in(backups()), std::vector<std::string>{});
    const std::vector<std::string> started = lines_of(testing::read_file(pids));
    // On a loaded machine a hanging command may be ended before it has written its number.
    if (c.limits.per_command == kLimits.per_command) {
      EXPECT_FALSE(started.empty());
    }
    for (const std::string& pid : started) {
      EXPECT_TRUE(
          testing::wait_until([&] { return !testing::process_running(std::stoi(pid)); }, 10s))
          << "process " << pid << " outlived the backup";
    }
  }
}

TEST_F(WorkspaceBackup, WhatCannotBeginLeavesNoBackupFolder) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string message;
  };
  const Case cases[] = {
      {"a stack folder without .env", [&] { fs::remove(stack_ / ".env"); },
       "No such file or directory."},
      {"a docker that cannot start", [&] { fs::remove(docker_); },
       "The command could not start: No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_stack_folder(stack_, kInstance));
    use_docker(run_dump(), archive_media());
    c.change();
    const Result<fs::path> backup = back_up();
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().message, c.message);
    EXPECT_EQ(names_in(backups()), std::vector<std::string>{});
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tellune::local_stack
