// `local_status` from the outside: tellune-dev runs the real command body in a private network
// namespace, where port 3000 is free unless the test holds it, with fake docker programs on
// PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/local_stack/fake_docker.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

struct StatusCase {
  std::string name;
  // None: no docker anywhere on PATH.
  std::optional<FakeDocker> docker;
  bool local_server;
  std::string expected;
};

TEST(LocalStatus, ClassifiesDockerAndTheLocalServer) {
  if (std::filesystem::exists("/opt/docker-desktop/bin/docker"))
    GTEST_SKIP() << "this machine has a container desktop in /opt/docker-desktop";
  const StatusCase cases[] = {
      {"no docker, server answering", std::nullopt, true, "no_docker"},
      {"no docker", std::nullopt, false, "no_docker"},
      {"docker, server answering", FakeDocker{}, true, "running"},
      {"docker, engine answering", FakeDocker{}, false, "ready"},
      {"docker, engine failing", FakeDocker{.info_ending = "exit 1"}, false, "docker_stopped"},
      {"docker, engine elsewhere", FakeDocker{.context_answer = R"("ssh://me@build.example")"},
       false, "docker_stopped"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    if (c.docker)
      write_fake_docker(dir, "bin", *c.docker);
    testing::NamespaceRun run = testing::run_in_net_namespace({
        .argv = {testing::dev_tool_program(), "local-status"},
        .env = {{"PATH", (dir / "bin").string()}, {"HOME", dir.path().string()}},
        .listen_port = c.local_server ? std::optional<std::uint16_t>(3000) : std::nullopt,
    });
    if (run.unavailable)
      GTEST_SKIP() << *run.unavailable;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, R"({"status":")" + c.expected + "\"}\n") << run.err;
    if (c.local_server) {
      // A local server that answers settles it without asking the engine.
      EXPECT_THAT(fake_docker_calls(dir, "bin"), Not(HasSubstr("info")));
    }
  }
}

}  // namespace
}  // namespace tellune::local_stack
