// The docker lookup with fake docker programs: where the tool is sought, how the engine's
// endpoint is chosen and refused, and how the engine check ends.

#include "src/local_stack/docker_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/local_stack/fake_docker.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

using testing::EnvOverride;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr std::string_view kRemoteEngine =
    "The container engine points to another computer. Select a local runtime for installation, "
    "or connect to your company server instead.";

TEST(DockerBinDirs, SearchPathThenTheDesktopFolders) {
  struct Case {
    std::optional<std::string_view> path;
    std::optional<std::string_view> home;
    std::vector<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"/a::relative:/b:/a",
       "/home/p",
       {"/a", "/b", "/a", "/home/p/.docker/bin", "/opt/docker-desktop/bin"}},
      {std::nullopt, std::nullopt, {"/opt/docker-desktop/bin"}},
      {"", "/h", {"/h/.docker/bin", "/opt/docker-desktop/bin"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(docker_bin_dirs(c.path, c.home), c.expected) << c.path.value_or("(unset)");
}

TEST(FindDockerExecutable, TakesTheFirstExecutableFile) {
  TempDir dir;
  dir.write("plain/docker", "not a program");  // not executable
  std::filesystem::create_directories(dir / "folder/docker");
  const auto second = write_fake_docker(dir, "second", {});
  const auto third = write_fake_docker(dir, "home/.docker/bin", {});
  EnvOverride env;
  env.set("HOME", (dir / "home").string());

  env.set("PATH", (dir / "plain").string() + ":" + (dir / "folder").string() + ":" +
                      (dir / "second").string());
  EXPECT_EQ(find_docker_executable(), second);
  env.set("PATH", (dir / "plain").string());
  EXPECT_EQ(find_docker_executable(), third);
  env.set("HOME", (dir / "nowhere").string());
  if (std::filesystem::exists("/opt/docker-desktop/bin/docker"))
    GTEST_SKIP() << "this machine has a container desktop in /opt/docker-desktop";
  EXPECT_EQ(find_docker_executable(), std::nullopt);
}

TEST(CheckLocalDockerHost, AcceptsOnlyEnginesOfThisComputer) {
  const std::pair<std::string_view, bool> cases[] = {
      {"unix:///var/run/docker.sock", true},
      {"npipe:////./pipe/docker_engine", true},
      {"unix://relative.sock", false},
      {"npipe:///./pipe/docker_engine", false},
      {"npipe:////server/pipe/docker_engine", false},
      {"tcp://127.0.0.1:2375", false},
      {"ssh://me@localhost", false},
      {"UNIX:///var/run/docker.sock", false},
      {"", false},
  };
  for (const auto& [host, local] : cases) {
    Result<std::string> checked = check_local_docker_host(host);
    if (local) {
      EXPECT_EQ(checked, std::string(host));
    } else {
      ASSERT_FALSE(checked) << host;
      EXPECT_EQ(checked.error().message, kRemoteEngine);
    }
  }
}

struct ProbeCase {
  std::string name;
  FakeDocker fake;
  std::optional<std::string> docker_host;
  std::optional<std::string> docker_context;
  // The answer, or the error text.
  std::variant<bool, std::string> expected;
  // Whether the fake was asked for its context.
  bool asks_context;
};

TEST(ProbeDockerEngine, ResolvesTheEngineAndRunsTheVersionCheck) {
  const ProbeCase cases[] = {
      {"context engine answers", {}, std::nullopt, std::nullopt, true, true},
      {"engine fails", {.info_ending = "exit 1"}, std::nullopt, std::nullopt, false, true},
      {"engine hangs",
       {.info_ending = "exec /bin/sleep 30"},
       std::nullopt,
       std::nullopt,
       false,
       true},
      {"context names another computer",
       {.context_answer = R"("tcp://10.1.2.3:2375")"},
       std::nullopt,
       std::nullopt,
       std::string(kRemoteEngine),
       true},
      {"context answer is no JSON string",
       {.context_answer = "unix:///run/x.sock"},
       std::nullopt,
       std::nullopt,
       std::string("The local runtime did not provide its connection settings."),
       true},
      {"DOCKER_HOST without a context", {}, "unix:///run/env.sock", std::nullopt, true, false},
      {"remote DOCKER_HOST",
       {},
       "tcp://10.1.2.3:2375",
       std::nullopt,
       std::string(kRemoteEngine),
       false},
      {"a context wins over DOCKER_HOST", {}, "tcp://10.1.2.3:2375", "desktop", true, true},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto docker = write_fake_docker(dir, "bin", c.fake);
    EnvOverride env;
    env.set("HOME", dir.path().string());
    c.docker_host ? env.set("DOCKER_HOST", *c.docker_host) : env.unset("DOCKER_HOST");
    c.docker_context ? env.set("DOCKER_CONTEXT", *c.docker_context) : env.unset("DOCKER_CONTEXT");

    Result<bool> answered = probe_docker_engine(docker, std::chrono::milliseconds(300));
    if (const bool* expected = std::get_if<bool>(&c.expected)) {
      EXPECT_EQ(answered, *expected);
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message, std::get<std::string>(c.expected));
    }
    const std::string calls = fake_docker_calls(dir, "bin");
    EXPECT_EQ(
        calls.find("context inspect --format {{json .Endpoints.docker.Host}}") != std::string::npos,
        c.asks_context)
        << calls;
    if (answered) {
      // The check talks to the resolved engine, never through a context.
      const std::string host =
          c.docker_host && !c.docker_context ? *c.docker_host : "unix:///run/fake-docker.sock";
      EXPECT_THAT(calls, HasSubstr("info --format {{.ServerVersion}} | DOCKER_HOST=" + host +
                                   " DOCKER_CONTEXT=unset"));
    } else {
      EXPECT_THAT(calls, Not(HasSubstr("info --format")));
    }
  }
}

}  // namespace
}  // namespace tellune::local_stack
