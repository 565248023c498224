// The stack's command runner on real child processes: the Compose command line a fake docker
// receives, what is kept of the output, the failure sentence, the progress events, and a
// time-out that ends everything the command started.

#include "src/local_stack/stack_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "src/local_stack/docker_failure.hpp"
#include "tellune/host_root.hpp"
#include "tests/local_stack/fake_docker.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::local_stack {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using ::testing::HasSubstr;
using testing::TempDir;

constexpr std::string_view kComposedInstanceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

platform::Command shell(std::string script) {
  return platform::Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

TEST(ComposeProjectName, LegacyByItsOldNameOthersById) {
  EXPECT_EQ(compose_project_name("legacy"), "morvik-local");
  EXPECT_EQ(compose_project_name("Legacy"), "morvik-Legacy");
  EXPECT_EQ(compose_project_name(kComposedInstanceId),
            "morvik-" + std::string(kComposedInstanceId));
}

struct ComposeCase {
  std::string name;
  std::optional<std::string> docker_host;
  std::optional<std::string> docker_context;
  // The engine the command is pointed at.
  std::string engine;
};

TEST(BuildComposeCommand, NamesTheProjectFilesAndLocalEngineWithACleanEnvironment) {
  const ComposeCase cases[] = {
      {"DOCKER_HOST decides", "unix:///run/user/1000/docker.sock", std::nullopt,
       "unix:///run/user/1000/docker.sock"},
      {"a context is inspected", "tcp://10.0.0.1:2375", "desktop-linux",
       "unix:///run/fake-docker.sock"},
  };
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto docker = write_fake_docker(
        dir, "bin",
        {.compose_body = "{ pwd; printf '%s\\n' \"$@\"; echo \"PATH=$PATH\"; "
                         "echo \"DOCKER_HOST=${DOCKER_HOST-unset}\"; "
                         "echo \"DOCKER_CONTEXT=${DOCKER_CONTEXT-unset}\"; "
                         "echo \"DOCKER_AUTH_CONFIG=${DOCKER_AUTH_CONFIG-unset}\"; "
                         "echo \"KEPT=${KEPT-unset}\"; } > \"$HOME/compose.txt\""});
    const auto stack = dir / "stack";
    std::filesystem::create_directories(stack);
    std::filesystem::create_directories(dir / "home");
    EnvOverride env;
    env.set("PATH", (dir / "bin").string() + ":relative");
    env.set("HOME", (dir / "home").string());
    env.set("DOCKER_AUTH_CONFIG", R"({"auths":{"ghcr.io":{"auth":"c2VjcmV0"}}})");
    env.set("KEPT", "yes");
    c.docker_host ? env.set("DOCKER_HOST", *c.docker_host) : env.unset("DOCKER_HOST");
    c.docker_context ? env.set("DOCKER_CONTEXT", *c.docker_context) : env.unset("DOCKER_CONTEXT");
    StackApp stack_app;

    Result<platform::Command> command = build_compose_command(
        stack_app.app(), docker, stack, kComposedInstanceId, "docker-compose.yml");
    ASSERT_TRUE(command) << command.error().message;
    command->args.insert(command->args.end(), {"up", "--detach"});
    Result<StackOutput> ran = run_stack_command(
        stack_app.app(),
        StackRun{.command = std::move(*command), .timeout = 20s, .action = "start Tellune"});
    ASSERT_TRUE(ran) << ran.error().message;

    const std::string path = (dir / "bin").string() + ":" + (dir / "home/.docker/bin").string() +
                             ":" + build::kHostRoot + "/usr/local/bin:" + build::kHostRoot +
                             "/usr/bin:" + build::kHostRoot +
                             "/opt/docker-desktop/bin:" + (dir / "bin").string();
    EXPECT_EQ(testing::read_file(dir / "home/compose.txt"),
              stack.string() + "\n--config\n" + (stack / "docker-public").string() +
                  "\ncompose\n--project-name\nmorvik-" + std::string(kComposedInstanceId) +
                  "\n--file\ndocker-compose.yml\n--file\ndocker-compose.desktop.yml\nup\n--detach\n"
                  "PATH=" +
                  path + "\nDOCKER_HOST=" + c.engine +
                  "\nDOCKER_CONTEXT=unset\nDOCKER_AUTH_CONFIG=unset\nKEPT=yes\n");
    // The private configuration carries no credentials.
    EXPECT_THAT(
        testing::read_file(stack / "docker-public/config.json"),
        ::testing::StartsWith(R"({"auths":{"ghcr.io":{},"https://index.docker.io/v1/":{}},)"));
  }
}

TEST(BuildComposeCommand, ARemoteEngineIsRefusedBeforeAnyRun) {
  TempDir dir;
  const auto docker = write_fake_docker(dir, "bin", {});
  EnvOverride env;
  env.set("HOME", dir.path().string());
  env.set("DOCKER_HOST", "ssh://me@build.example");
  env.unset("DOCKER_CONTEXT");
  StackApp stack;
  Result<platform::Command> command = build_compose_command(
      stack.app(), docker, dir / "stack", kComposedInstanceId, "docker-compose.yml");
  ASSERT_FALSE(command);
  EXPECT_THAT(command.error().message, HasSubstr("points to another computer"));
  EXPECT_EQ(fake_docker_calls(dir, "bin"), "");
}

TEST(CaptureStackOutput, KeepsTheTailsAndTurnsAFailedExitIntoASentence) {
  StackApp stack;
  // 100,000 bytes of error output: the lack of space is told only in the part that is cut off.
  Result<StackOutput> failed = run_stack_command(
      stack.app(), StackRun{.command = shell("echo 'no space left on device' >&2; "
                                             "head -c 99000 /dev/zero | tr '\\0' x >&2; "
                                             "echo 'read: i/o timeout' >&2; exit 3"),
                            .timeout = 20s,
                            .action = "download Tellune"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Could not download Tellune. Check your connection or your organization's proxy "
            "settings, then retry.");
  EXPECT_EQ(last_runtime_failure(stack.app()), (StackFailure{"download Tellune", "network", 3}));

  // A success keeps at most 32 KiB of each stream, the last ones, and is not classified.
  Result<StackOutput> ok = run_stack_command(
      stack.app(), StackRun{.command = shell("head -c 40000 /dev/zero | tr '\\0' o; echo END; "
                                             "echo 'unauthorized' >&2"),
                            .timeout = 20s,
                            .action = "start Tellune"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->stdout_bytes.size(), kKeptOutputBytes);
  EXPECT_TRUE(ok->stdout_bytes.ends_with("ooEND\n"));
  EXPECT_EQ(ok->stderr_bytes, "unauthorized\n");
  EXPECT_EQ(last_runtime_failure(stack.app())->action, "download Tellune");

  Result<StackOutput> missing = run_stack_command(
      stack.app(), StackRun{.command = platform::Command{.program = "/nonexistent/docker"},
                            .timeout = 20s,
                            .action = "stop Tellune"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Cannot stop Tellune: The command could not start: No such file or directory.");
  EXPECT_EQ(last_runtime_failure(stack.app())->action, "download Tellune");
}

TEST(CaptureStackOutput, ATimeOutEndsTheCommandAndWhatItStarted) {
  TempDir dir;
  StackApp stack;
  const auto pid_file = dir / "sleep.pid";
  // The command ends at once, but a background sleep in a session of its own keeps its output
  // pipes open.
  Result<StackOutput> ran = run_stack_command(
      stack.app(),
      StackRun{.command = shell("setsid sleep 30 & echo $! > '" + pid_file.string() + "'; exit 0"),
               .timeout = 300ms,
               .action = "start Tellune"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message,
            "It took too long to start Tellune. Check your connection and choose Retry. Your "
            "workspace data is kept.");
  const pid_t sleeper = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(sleeper, 0) != 0; }, 5s))
      << "the background sleep outlived its run";
  // A time-out is no classified failure.
  EXPECT_EQ(last_runtime_failure(stack.app()), std::nullopt);
}

TEST(CaptureStackOutput, ProgressAtMostOncePerInterval) {
  StackApp stack;
  struct Seen {
    std::chrono::steady_clock::time_point at;
    Progress progress;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  const auto start = std::chrono::steady_clock::now();
  Result<StackOutput> ran = run_stack_command(
      stack.app(),
      StackRun{.command = shell("echo 'layer Pulling fs layer' >&2; i=0; "
                                "while [ $i -lt 40 ]; do echo \"layer Downloading $i\" >&2; "
                                "sleep 0.02; i=$((i+1)); done; echo 'layer Pull complete' >&2"),
               .timeout = 20s,
               .action = "download Tellune",
               .progress = RunProgress{
                   .step = ProgressStep::kDownload, .sink = [&](const Progress& progress) {
                     std::lock_guard lock(mutex);
                     seen.push_back({std::chrono::steady_clock::now(), progress});
                   }}});
  ASSERT_TRUE(ran) << ran.error().message;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  // The first chunk is reported at once.
  EXPECT_EQ(seen.front().progress.step, ProgressStep::kDownload);
  EXPECT_EQ(seen.front().progress.instance_id, std::nullopt);
  EXPECT_LE(seen.size(), 1 + elapsed / kProgressInterval);
  // The runner stamps its own clock before it calls the sink, so a sink call that the scheduler
  // delays shortens the gap the test sees; half the interval still tells a throttle from none
  // (the chunks come every 20 ms).
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i].at - seen[i - 1].at, kProgressInterval / 2) << "event " << i;
  for (const Seen& event : seen) {
    EXPECT_THAT(event.progress.detail.value_or(""),
                ::testing::AnyOf("Preparing component downloads\u2026",
                                 "Downloading Tellune components\u2026",
                                 "A component has finished downloading."));
  }
}

TEST(ProgressThrottle, LetsThroughTheFirstAndThenOncePerInterval) {
  const auto start = std::chrono::steady_clock::time_point() + 10s;
  ProgressThrottle throttle(start);
  const std::pair<std::chrono::milliseconds, bool> ticks[] = {
      {0ms, true}, {100ms, false}, {249ms, false}, {250ms, true}, {499ms, false}, {600ms, true},
  };
  for (const auto& [at, due] : ticks)
    EXPECT_EQ(throttle.due(start + at), due) << at.count();
}

TEST(PullProgressText, TheLastNonEmptyLineDecides) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"a Downloading\nb Pull complete\n", "A component has finished downloading."},
      {"a Download complete", "A component has finished downloading."},
      {" Pulled \r\n", "A component has finished downloading."},
      {"x Pulling\ny Downloading 3MB/9MB\r\n", "Downloading Tellune components\u2026"},
      {"Extracting 1/2", "Unpacking Tellune components\u2026"},
      {"Waiting\n\n   \n", "Preparing component downloads\u2026"},
      {"Downloading\nnothing known here\n", std::nullopt},
      {"downloading", std::nullopt},
      {"\n \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const std::optional<std::string> got = pull_progress_text(text);
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, expected) << text;
  }
}

}  // namespace
}  // namespace tellune::local_stack
