// Moving the application onto a local workspace, on the real assembly and setup (headless
// backend): the instances are fake ones on loopback ports of the system's choosing, registered
// by hand, and docker is a fake on PATH whose "up" can be held back by the test.

#include "src/shell/local_workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "framework/app_pages.hpp"
#include "src/app/managed_config.hpp"
#include "tests/local_stack/fake_docker.hpp"
#include "tests/shell/started_shell.hpp"
#include "tests/support/fake_instance.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeInstance;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kFirst[] = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kSecond[] = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class LocalWorkspaceTest : public StartedShell {
 protected:
  void SetUp() override {
    StartedShell::SetUp();
    const std::string hold = (home_ / "hold-up").string();
    const std::string go = (home_ / "go").string();
    local_stack::write_fake_docker(home_, "bin",
                                   {.info_ending = "exit 0",
                                    .compose_body = "if [ -e '" + hold + "' ]; then until [ -e '" +
                                                    go + "' ]; do /bin/sleep 0.05; done; fi"});
    env_.set("PATH", (home_ / "bin").string() + ":/usr/bin:/bin");
    env_.unset("DOCKER_HOST");
    env_.unset("DOCKER_CONTEXT");
    register_instances({first_.instance(kFirst), second_.instance(kSecond, false)});
  }

  void register_instances(const std::vector<local_stack::Instance>& instances) const {
    json::array all;
    for (const local_stack::Instance& i : instances) {
      all.push_back(json::object{{"id", i.id},
                                 {"name", i.name},
                                 {"frontend_port", i.frontend_port},
                                 {"api_port", i.api_port},
                                 {"installed", i.installed}});
    }
    home_.write("config/com.brisca.tellune/local-instances.json", json::serialize(all));
  }

  static std::string url_of(const FakeInstance& fake) {
    return "http://127.0.0.1:" + std::to_string(fake.frontend_port()) + "/";
  }

  // Starts on `server` as a local or remote deployment.
  void start_on(const std::string& server, const char* deployment, json::object extra = {}) {
    json::object settings = {{"server_url", server},
                             {"deployment", deployment},
                             {"connection_revision", "revision-at-start"}};
    for (auto& [key, value] : extra)
      settings[key] = value;
    write_settings(settings);
    start();
  }

  // The call of the local start page.
  Result<json::value> call(const std::string& name, json::object args = {}) {
    if (main_url() != start_page()) {
      EXPECT_TRUE(backend_->load("main", start_page()));
    }
    return backend_->invoke("main", name, args, 30s);
  }

  static std::string start_page() { return framework::app_page_url("index.html"); }
  std::string main_url() const { return backend_->webview("main")->url; }
  std::string calls() const { return testing::read_file(home_ / "bin/docker.log"); }

  FakeInstance first_{kFirst};
  FakeInstance second_{kSecond};
  testing::TempDir remote_dir_;
  testing::FakeMorvik remote_{remote_dir_.path()};
};

TEST_F(LocalWorkspaceTest, UseLocalStartsAnInstalledInstanceAndSwitchesToIt) {
  start_on(remote_.url(), "server");
  // The id in another of its text forms.
  std::string id = std::string("{") + kFirst + "}";
  for (char& c : id)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Result<json::value> reply = call("use_local", {{"instanceId", id}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->is_null());

  const json::object now = saved();
  EXPECT_EQ(now.at("server_url"), json::value(url_of(first_)));
  EXPECT_EQ(now.at("deployment"), "local");
  EXPECT_NE(now.at("connection_revision"), "revision-at-start");
  EXPECT_EQ(main_url(), url_of(first_) + "desktop/readiness?connection=1");
  EXPECT_EQ(backend_->webview("blobby")->url, url_of(first_) + "desktop/blobby");
  EXPECT_THAT(calls(), HasSubstr("--project-name morvik-" + std::string(kFirst)));
  EXPECT_THAT(calls(), HasSubstr("up --detach"));
  EXPECT_GE(first_.api_requests(), 1);
  EXPECT_GE(first_.frontend_requests(), 2);  // readiness, then the session check
}

TEST_F(LocalWorkspaceTest, UseLocalRefusalsChangeNothing) {
  start_on(remote_.url(), "server");
  const json::object before = saved();
  struct Case {
    std::string name;
    json::object args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown",
       {{"instanceId", "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}},
       "This local instance no longer exists."},
      {"not installed", {{"instanceId", kSecond}}, "Finish setting up this instance first."},
  };
  for (const Case& c : cases) {
    const Result<json::value> reply = call("use_local", c.args);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().message, c.error) << c.name;
  }
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(calls(), "");
}

TEST_F(LocalWorkspaceTest, ResumeLocalHasNothingToResumeOffALocalInstallation) {
  struct Case {
    std::string name;
    std::string server;
    const char* deployment;
  };
  const std::vector<Case> cases = {
      {"a remote deployment", url_of(first_), "server"},
      {"no instance serves the server", remote_.url(), "local"},
      {"the instance is not installed", url_of(second_), "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_on(c.server, c.deployment);
    const json::object before = saved();
    const Result<json::value> reply = call("resume_local");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, json::value(false));
    EXPECT_EQ(saved(), before);
    EXPECT_EQ(calls(), "");
    TearDown();
  }
}

TEST_F(LocalWorkspaceTest, ResumeLocalStartsTheSavedWorkspaceAndOpensItsDashboard) {
  start_on(url_of(first_), "local");
  const json::object before = saved();
  const Result<json::value> reply = call("resume_local");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, json::value(true));
  EXPECT_EQ(main_url(), url_of(first_) + "dashboard");
  // Nothing is saved: the application already was on it.
  EXPECT_EQ(saved(), before);
  EXPECT_THAT(calls(), HasSubstr("up --detach"));

  // use_local with the same instance's id does the same, without a switch.
  ASSERT_TRUE(backend_->load("main", start_page()));
  const Result<json::value> again = call("use_local", {{"instanceId", kFirst}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(main_url(), url_of(first_) + "dashboard");
  EXPECT_EQ(saved(), before);
}

TEST_F(LocalWorkspaceTest, AConnectWhileTheWorkspaceStartsWins) {
  start_on(url_of(first_), "local");
  ASSERT_TRUE(backend_->load("main", start_page()));
  home_.write("hold-up", "");
  auto resumed = boost::asio::co_spawn(
      runtime_->executor(), resume_local(*app_, *app_->window("main")), boost::asio::use_future);
  // Nothing wakes the loop when the fake writes its log, so it is pumped in between.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        backend_->pump();
        return calls().find("up --detach") != std::string::npos;
      },
      30s));

  const Result<json::value> connected =
      backend_->invoke("main", "connect", json::object{{"url", remote_.url()}}, 30s);
  ASSERT_TRUE(connected) << connected.error().message;
  home_.write("go", "");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        backend_->pump();
        return resumed.wait_for(0s) == std::future_status::ready;
      },
      30s));
  const Result<bool> outcome = resumed.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kConnectionChanged);
  EXPECT_EQ(saved().at("server_url"), json::value(remote_.url()));
  EXPECT_EQ(main_url(), remote_.url() + "desktop/readiness?connection=1");
}

TEST_F(LocalWorkspaceTest, ALockedManagedServerRefusesEveryLocalSwitch) {
  home_.write("program-data/managed.json",
              json::serialize(json::object{{"serverUrl", remote_.url()}, {"serverLocked", true}}));
  start_on(remote_.url(), "server");
  const json::object before = saved();
  const json::object owner = {{"email", "ana@example.com"},
                              {"password", "correct horse"},
                              {"organization", "Acme"},
                              {"provider", "openai"}};
  for (const auto& [name, args] : std::vector<std::pair<std::string, json::object>>{
           {"set_up_local", {{"owner", owner}}}, {"use_local", {{"instanceId", kFirst}}}}) {
    const Result<json::value> reply = call(name, args);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error().message, app::kManagedLockNotice) << name;
  }
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "local-instances.json.tmp"));
}

}  // namespace
}  // namespace tellune::shell
