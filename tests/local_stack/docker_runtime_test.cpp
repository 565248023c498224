// The docker lookup with fake docker programs: where the tool is sought, how the engine's
// endpoint is chosen and refused, how the engine check ends, how a stopped engine is started,
// and the private docker configuration of a stack folder. The machine's real docker client,
// where one is installed, is checked against a fake engine on a unix socket.

#include "src/local_stack/docker_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tellune/host_root.hpp"
#include "tests/local_stack/fake_docker.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::local_stack {
namespace {

using testing::EnvOverride;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr std::string_view kRemoteEngine =
    "The container engine points to another computer. Select a local runtime for installation, "
    "or connect to your company server instead.";

// A fixed folder of the computer as this build sees it.
std::filesystem::path host(std::string_view absolute) {
  return std::string(build::kHostRoot) + std::string(absolute);
}

TEST(DockerBinDirs, SearchPathThenTheInstallFolders) {
  struct Case {
    std::optional<std::string_view> path;
    std::optional<std::string_view> home;
    std::vector<std::filesystem::path> expected;
  };
  const std::vector<std::filesystem::path> fixed{host("/usr/local/bin"), host("/usr/bin"),
                                                 host("/opt/docker-desktop/bin")};
  const auto with_fixed = [&](std::vector<std::filesystem::path> dirs) {
    dirs.insert(dirs.end(), fixed.begin(), fixed.end());
    return dirs;
  };
  const Case cases[] = {
      {"/a::relative:/b:/a", "/home/p", with_fixed({"/a", "/b", "/a", "/home/p/.docker/bin"})},
      {std::nullopt, std::nullopt, fixed},
      {"", "/h", with_fixed({"/h/.docker/bin"})},
      // A relative home would name a folder below the current one.
      {".:bin", "home", fixed},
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
  EXPECT_EQ(find_docker_executable(), std::nullopt);
  // Not even a program in the current folder is taken.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir / "second");
  env.set("PATH", ":.");
  const std::optional<std::filesystem::path> found = find_docker_executable();
  std::filesystem::current_path(here);
  EXPECT_EQ(found, std::nullopt);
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
    StackApp stack;

    Result<bool> answered =
        probe_docker_engine(stack.app(), docker, std::chrono::milliseconds(300));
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

struct EnsureCase {
  std::string name;
  // None: no docker anywhere.
  std::optional<FakeDocker> docker;
  // Whether the container desktop's user service is installed.
  bool desktop;
  // The shell statements of the fake systemctl, or none for no systemctl.
  std::optional<std::string> systemctl;
  // The error text, or none for success.
  std::optional<std::string> expected_error;
  // Whether the desktop's start was asked for.
  bool started;
};

TEST(EnsureDockerRunning, StartsTheDesktopServiceWhenTheEngineIsStopped) {
  // The engine answers once the fake service manager has "started" it.
  const FakeDocker stopped_until_started{.info_ending =
                                             "test -e \"$HOME/engine-up\" && exit 0; exit 1"};
  // Shell built-ins only: the fakes run with nothing but their own folder on PATH.
  const std::string start_engine = ": > \"$HOME/engine-up\"";
  const EnsureCase cases[] = {
      {"no docker", std::nullopt, true, start_engine,
       "Prepare this computer before creating a workspace.", false},
      {"engine answering", FakeDocker{}, true, start_engine, std::nullopt, false},
      {"engine stopped, no desktop", stopped_until_started, false, start_engine,
       "Cannot locate the local runtime.", false},
      {"engine stopped, desktop starts it", stopped_until_started, true, start_engine, std::nullopt,
       true},
      {"the service manager refuses", stopped_until_started, true, "exit 5",
       "Cannot start the local runtime.", true},
      {"no service manager", stopped_until_started, true, std::nullopt,
       "Cannot start the local runtime.", false},
      {"the engine never comes up", FakeDocker{.info_ending = "exit 1"}, true, start_engine,
       "The local runtime is still starting. Complete any system or Docker Desktop setup "
       "prompts, then retry.",
       true},
      {"the engine is elsewhere", FakeDocker{.context_answer = R"("tcp://10.0.0.1:2375")"}, true,
       start_engine, std::string(kRemoteEngine), false},
  };
  for (const EnsureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    if (c.docker)
      write_fake_docker(dir, "bin", *c.docker);
    if (c.systemctl) {
      const auto systemctl =
          dir.write("bin/systemctl",
                    "#!/bin/sh\necho \"$*\" >> \"$HOME/systemctl.log\"\n" + *c.systemctl + "\n");
      std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    }
    if (c.desktop)
      dir.write("home/.config/systemd/user/docker-desktop.service", "[Service]\n");
    EnvOverride env;
    env.set("PATH", (dir / "bin").string());
    env.set("HOME", (dir / "home").string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("DOCKER_HOST");
    env.unset("DOCKER_CONTEXT");
    StackApp stack;

    const Result<void> running =
        ensure_docker_running(stack.app(), EngineWait{.limit = std::chrono::milliseconds(400),
                                                      .interval = std::chrono::milliseconds(50),
                                                      .probe_limit = std::chrono::seconds(5)});
    if (c.expected_error) {
      ASSERT_FALSE(running);
      EXPECT_EQ(running.error().message, *c.expected_error);
    } else {
      EXPECT_TRUE(running) << running.error().message;
    }
    const std::string started = testing::read_file(dir / "home/systemctl.log");
    EXPECT_EQ(started, c.started ? "--user start --no-block docker-desktop\n" : "");
  }
}

TEST(DockerPublicConfig, NamesTheRegistriesWithoutCredentialsAndThePresentPlugins) {
  EXPECT_EQ(
      docker_public_config({}),
      R"({"auths":{"ghcr.io":{},"https://index.docker.io/v1/":{}},"cliPluginsExtraDirs":[]})");

  const std::vector<std::filesystem::path> fixed = docker_plugin_dirs({});
  ASSERT_EQ(fixed.size(), 7u);
  EXPECT_EQ(fixed[4], host("/usr/lib/docker/cli-plugins"));
  // USERPROFILE stands in only for a missing HOME.
  const auto home_dirs = [&](PluginEnvironment env) {
    std::vector<std::filesystem::path> dirs = docker_plugin_dirs(env);
    return std::vector<std::filesystem::path>(dirs.begin() + 7, dirs.end());
  };
  EXPECT_EQ(home_dirs({.home = "/h", .user_profile = "/p", .docker_config = "/c"}),
            (std::vector<std::filesystem::path>{
                "/h/.docker/cli-plugins",
                "/h/Applications/Docker.app/Contents/Resources/cli-plugins", "/c/cli-plugins"}));
  EXPECT_EQ(
      home_dirs({.user_profile = "/p"}),
      (std::vector<std::filesystem::path>{
          "/p/.docker/cli-plugins", "/p/Applications/Docker.app/Contents/Resources/cli-plugins"}));

  TempDir dir;
  std::filesystem::create_directories(dir / "home/.docker/cli-plugins");
  EnvOverride env;
  env.set("HOME", (dir / "home").string());
  env.unset("DOCKER_CONFIG");
  Result<std::filesystem::path> folder = prepare_docker_public_config(dir / "stack");
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, dir / "stack/docker-public");
  EXPECT_EQ(testing::read_file(*folder / "config.json"),
            R"({"auths":{"ghcr.io":{},"https://index.docker.io/v1/":{}},"cliPluginsExtraDirs":[")" +
                (dir / "home/.docker/cli-plugins").string() + R"("]})");
  // Only the file itself is left: the pending sibling was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*folder),
                          std::filesystem::directory_iterator()),
            1);
}

// A fake engine on a unix socket for the machine's real docker client.
class FakeEngine {
 public:
  explicit FakeEngine(const TempDir& dir) : socket_(dir / "engine.sock"), log_(dir / "engine.log") {
    Result<platform::Child> child = platform::start_child(platform::Command{
        .program = "/usr/bin/python3",
        .args = {testing::source_file("tests/local_stack/fake_engine.py"), socket_.string(),
                 log_.string()},
        .in = platform::Stdio::null(),
    });
    if (child)
      child_.emplace(std::move(*child));
  }
  bool ready() const {
    return child_ && testing::wait_until([&] { return std::filesystem::exists(socket_); },
                                         std::chrono::seconds(10));
  }
  std::string host() const { return "unix://" + socket_.string(); }
  std::string requests() const { return testing::read_file(log_); }

 private:
  std::filesystem::path socket_;
  std::filesystem::path log_;
  std::optional<platform::Child> child_;
};

TEST(DockerPresence, TheRealClientAgainstAFakeEngine) {
  const char* path = std::getenv("PATH");
  const std::optional<std::filesystem::path> real =
      platform::find_on_path("docker", path ? path : "");
  if (!real)
    GTEST_SKIP() << "no docker client on this machine";
  TempDir dir;
  FakeEngine engine(dir);
  ASSERT_TRUE(engine.ready());
  struct Case {
    std::string name;
    std::string docker_host;
    DockerStatus expected;
    bool engine_asked;
  };
  const Case cases[] = {
      {"engine answering", engine.host(), DockerStatus::kReady, true},
      {"nothing at the socket", "unix://" + (dir / "none.sock").string(),
       DockerStatus::kDockerStopped, false},
      {"remote engine refused without a run", "tcp://127.0.0.1:9", DockerStatus::kDockerStopped,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = engine.requests().size();
    EnvOverride env;
    env.set("PATH", real->parent_path().string());
    env.set("HOME", (dir / "home").string());
    env.set("DOCKER_HOST", c.docker_host);
    env.unset("DOCKER_CONTEXT");
    StackApp stack;
    EXPECT_EQ(docker_presence(stack.app(), false), c.expected);
    const std::string asked = engine.requests().substr(before);
    if (c.engine_asked)
      EXPECT_THAT(asked, HasSubstr("/info"));
    else
      EXPECT_EQ(asked, "");
  }
}

}  // namespace
}  // namespace tellune::local_stack
