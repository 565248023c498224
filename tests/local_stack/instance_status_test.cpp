// The records of `local_instances`: each registered instance probed at its loopback address,
// with the release its stack's .env records and whether it may be updated, read from real
// registry and .env files.

#include "src/local_stack/instance_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json/codec.hpp"
#include "src/local_stack/platform_release.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

using testing::TempDir;

class InstanceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
  }

  Result<std::vector<InstanceStatus>> list() {
    return boost::asio::co_spawn(app::runtime_of(app_->app()).executor(),
                                 local_instances(app_->app()), boost::asio::use_future)
        .get();
  }

  void write_env(std::string_view id, std::string_view text) const {
    dir_.write(std::filesystem::path("data/com.brisca.tellune/local-stacks") / id / ".env", text);
  }

  TempDir dir_;
  testing::EnvOverride env_;
  std::optional<StackApp> app_{std::in_place};
};

// A console that accepts connections, and a port where nothing listens.
testing::LoopbackServer listening() {
  return testing::LoopbackServer([](testing::Connection& connection) { connection.hold(); });
}

// `count` different ports where nothing listens.
std::vector<std::uint16_t> closed_ports(std::size_t count) {
  std::vector<std::uint16_t> ports;
  while (ports.size() < count) {
    const std::uint16_t port = *url::Url::parse(testing::closed_loopback_url())->port_number();
    if (std::ranges::find(ports, port) == ports.end())
      ports.push_back(port);
  }
  return ports;
}

TEST_F(InstanceStatusTest, EachInstanceHasItsAddressReleaseAndUpdateDecisionInRegistryOrder) {
  testing::LoopbackServer running = listening();
  testing::LoopbackServer running_uninstalled = listening();
  struct Case {
    std::string name;
    std::optional<std::string> env;  // none: no .env
    bool installed;
    bool running;
    std::optional<std::string> version;
    std::optional<std::string> version_error;
    bool can_update;
  };
  const std::vector<Case> cases = {
      {"carried release", "MORVIK_VERSION=\"1.90.1\"\n", true, true, "1.90.1", std::nullopt, true},
      {"newer minor", "MORVIK_VERSION=1.91.0\n", true, false, "1.91.0", std::nullopt, false},
      {"newer patch", "MORVIK_VERSION=1.90.2\n", true, false, "1.90.2", std::nullopt, false},
      {"older", "A=1\nMORVIK_VERSION=1.89.3\n", true, false, "1.89.3", std::nullopt, true},
      {"no release line", "A=1\n", true, false, std::nullopt, std::nullopt, true},
      {"invalid release", "MORVIK_VERSION=2.0.0\n", true, false, std::nullopt, std::nullopt, true},
      {"no .env", std::nullopt, true, false, std::nullopt, "No such file or directory.", false},
      {"not UTF-8", "MORVIK_VERSION=1.90.1\n\xfe", true, false, std::nullopt,
       "The file is not valid UTF-8.", false},
      {"not installed", "MORVIK_VERSION=1.90.1\n", false, true, std::nullopt, std::nullopt, false},
  };
  const std::vector<std::uint16_t> closed = closed_ports(cases.size());
  std::vector<Instance> instances;
  std::vector<InstanceStatus> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + i);
    std::uint16_t port = closed[i];
    if (c.running)
      port = c.installed ? running.port() : running_uninstalled.port();
    instances.push_back({.id = id,
                         .name = c.name,
                         .frontend_port = port,
                         .api_port = static_cast<std::uint16_t>(21000 + i),
                         .installed = c.installed});
    if (c.env)
      write_env(id, *c.env);
    expected.push_back({.id = id,
                        .name = c.name,
                        .url = "http://127.0.0.1:" + std::to_string(port) + "/",
                        .installed = c.installed,
                        .running = c.running,
                        .version = c.version,
                        .version_error = c.version_error,
                        .target_version = "1.90.1",
                        .can_update = c.can_update});
  }
  dir_.write("config/com.brisca.tellune/local-instances.json", json::write(instances));

  const Result<std::vector<InstanceStatus>> listed = list();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(json::write((*listed)[i]), json::write(expected[i])) << cases[i].name;

  // The reply's keys, in order, with absent values as null.
  EXPECT_EQ(json::write(listed->back()),
            R"({"id":")" + instances.back().id + R"(","name":"not installed","url":")" +
                expected.back().url +
                R"(","installed":false,"running":true,"version":null,"version_error":null,)"
                R"("target_version":"1.90.1","can_update":false})");
}

TEST_F(InstanceStatusTest, AnEmptyRegistryListsNothingAndABrokenOneIsTheError) {
  const Result<std::vector<InstanceStatus>> none = list();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  dir_.write("config/com.brisca.tellune/local-instances.json", "{");
  const Result<std::vector<InstanceStatus>> broken = list();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Cannot read local instance registry: "))
      << broken.error().message;
}

}  // namespace
}  // namespace tellune::local_stack
