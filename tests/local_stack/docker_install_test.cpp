// Preparing this computer for local instances through `download_docker` and `open_docker`, with
// a loopback HTTPS distribution site, a fake `pkexec`, a fake `docker` and the container
// desktop's user unit present or not: the marker's life cycle, one preparation at a time, and
// what each outcome replies.

#include "src/local_stack/docker_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.hpp"
#include "tests/local_stack/fake_docker.hpp"
#include "tests/local_stack/runtime_preparation.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/distribution_site.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::local_stack {
namespace {

namespace fs = std::filesystem;
using testing::DistributionAnswer;
using testing::DistributionSite;

constexpr std::string_view kPackage = "the test's own package";
constexpr std::string_view kNoTool = "Prepare this computer before creating a workspace.";

class DockerInstallTest : public ::testing::Test, public testing::RuntimePreparation {
 protected:
  DockerInstallTest()
      : site_(
            [](std::string_view target) {
              if (target == "/missing.deb")
                return DistributionAnswer{.status = 404};
              return DistributionAnswer{.body = std::string(kPackage)};
            },
            testing::test_certificates().server) {
    env_.set("TELLUNE_TEST_RUNTIME_INSTALLER_URL", site_.url("/runtime.deb"));
    env_.set("TELLUNE_TEST_RUNTIME_INSTALLER_SHA256", to_hex(sha256(kPackage)));
    start(kLimits);
  }

  static RuntimePreparationLimits short_engine_wait() {
    return {.required_free_storage = 0,
            .engine_wait = {.limit = std::chrono::milliseconds(300),
                            .interval = std::chrono::milliseconds(50),
                            .probe_limit = std::chrono::seconds(5)}};
  }
  const RuntimePreparationLimits kLimits = short_engine_wait();

  // The container desktop's user unit and a docker whose engine answers.
  void install_desktop() const {
    dir_.write("config/systemd/user/docker-desktop.service", "[Service]\n");
    write_fake_docker(dir_, "bin", FakeDocker{});
  }

  std::future<Result<void>> start_download() {
    return boost::asio::co_spawn(app::runtime_of(stack_->app()).executor(),
                                 download_docker(stack_->app()), boost::asio::use_future);
  }
  Result<void> download() { return start_download().get(); }

  std::filesystem::path kept_runtime() const {
    return data() / "installers/docker-desktop-4.97.0-amd64.deb";
  }

  DistributionSite site_;
};

TEST_F(DockerInstallTest, InstalledAndAnsweringRemovesAnEarlierMarker) {
  install_desktop();
  dir_.write(marker().lexically_relative(dir_.path()), "setup");
  const Result<void> done = download();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(pkexec_calls(), "");
  EXPECT_TRUE(site_.targets().empty());
}

TEST_F(DockerInstallTest, OnePreparationAtATimeWithTheMarkerUntilTheEngineAnswers) {
  hold_installer();
  std::future<Result<void>> first = start_download();
  ASSERT_TRUE(
      testing::wait_until([&] { return !pkexec_calls().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(testing::read_file(marker()), "setup");

  // Refused at once while the first one installs.
  const Result<void> second = download();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Preparation is already running.");

  // The installation puts the desktop in place; its engine answers.
  install_desktop();
  release_installer();
  const Result<void> done = first.get();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(site_.targets(), std::vector<std::string>{"/runtime.deb"});
  EXPECT_EQ(pkexec_calls(), "apt-get install -y " + kept_runtime().string() + "\n");
  EXPECT_EQ(testing::read_file(kept_runtime()), kPackage);

  // The lock went with the first preparation; the desktop is there now.
  EXPECT_TRUE(download());
}

TEST_F(DockerInstallTest, WhatEachOutcomeRepliesAndWhereTheMarkerIsLeft) {
  struct Case {
    const char* name;
    std::string installer_exit;
    bool desktop_after_install;
    bool download_fails;
    std::string error;
    bool marker_stays;
  };
  const std::string could_not_finish =
      "The runtime installer could not finish. Complete any system prompts, then retry. Windows "
      "virtualization or WSL may need to be enabled by your administrator.";
  const Case cases[] = {
      {"installer failed", "1", false, false, could_not_finish, false},
      {"download failed", "0", false, true,
       "Cannot download the local runtime: the server answered with status 404.", false},
      // Installed, but no docker tool answers: the preparation is not finished.
      {"engine missing", "0", false, false, std::string(kNoTool), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_installer_exit(c.installer_exit);
    if (c.download_fails)
      env_.set("TELLUNE_TEST_RUNTIME_INSTALLER_URL", site_.url("/missing.deb"));
    const Result<void> done = download();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(fs::exists(marker()), c.marker_stays);
    env_.set("TELLUNE_TEST_RUNTIME_INSTALLER_URL", site_.url("/runtime.deb"));
    stop();
    start(kLimits);
  }
}

TEST_F(DockerInstallTest, TooLittleStorageStopsBeforeAnythingIsWrittenOrDownloaded) {
  RuntimePreparationLimits limits = kLimits;
  limits.required_free_storage = std::uint64_t{1} << 62;
  stop();
  start(limits);
  const Result<void> done = download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "Tellune needs at least 4294967296 GB of free storage for local setup. Free up "
            "resources or connect to a company server, then retry.");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(data() / "installers"));
  EXPECT_TRUE(site_.targets().empty());
}

TEST_F(DockerInstallTest, OpenDockerOnlyStartsAnInstalledDesktop) {
  const auto open = [&] {
    return async::run(app::runtime_of(stack_->app()), open_docker(stack_->app()));
  };
  const Result<void> missing = open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kNoTool);
  EXPECT_EQ(pkexec_calls(), "");
  EXPECT_TRUE(site_.targets().empty());

  install_desktop();
  dir_.write(marker().lexically_relative(dir_.path()), "setup");
  EXPECT_TRUE(open());
  // Only a preparation takes the marker away.
  EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace tellune::local_stack
