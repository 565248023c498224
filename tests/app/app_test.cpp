// The real program on a private display against fake-morvik: what a person sees of it (its
// window, its lines on standard error, its exit) and what the server sees (the pages asked for).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "shell_core/server_address.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/loopback_server.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr auto kStart = 30s;

json::object saved_settings(const AppDesk& desk) {
  return json::parse(read_file(desk.settings_file())).as_object();
}

void save_settings(const AppDesk& desk, const json::object& settings) {
  std::filesystem::create_directories(desk.config_dir());
  std::ofstream(desk.settings_file()) << json::serialize(settings);
}

class AppTest : public ::testing::Test {
 protected:
  AppDesk desk_;
  TempDir server_dir_;
};

TEST_F(AppTest, FirstStartSavesTheDefaultServerAndOpensItsDashboard) {
  FakeMorvik server(server_dir_.path());
  AppProcess app(desk_, {}, {{"TELLUNE_TEST_DEFAULT_SERVER", server.url()}});
  server.wait_reports({{"report.page", "/dashboard"}, {"report.loaded", "true"}}, 1, kStart);
  const json::object settings = saved_settings(desk_);
  EXPECT_EQ(settings.at("server_url"), json::value(server.url()));
  EXPECT_EQ(settings.at("deployment"), json::value("server"));
  EXPECT_EQ(settings.at("connection_revision").as_string().size(), 36u);
  EXPECT_TRUE(app.running());
}

TEST_F(AppTest, RefusedServerOptionsWriteTheirLineAndChangeNothing) {
  FakeMorvik server(server_dir_.path());
  save_settings(desk_, {{"server_url", server.url()}, {"deployment", "local"}});
  const std::string before = read_file(desk_.settings_file());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--server="}, "--server: Enter the address of your Morvik server."},
      {{"--server", "http://a.example"},
       "--server: " +
           shell_core::normalize_typed_server_address("http://a.example").error().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    AppProcess app(desk_, c.args);
    EXPECT_EQ(app.next_error_line(kStart), c.line);
    ASSERT_TRUE(wait_app_window(desk_.display(), app.pid(), kStart));
    EXPECT_EQ(read_file(desk_.settings_file()), before);
  }
}

TEST_F(AppTest, ASecondCopyExitsAndTheFirstShowsItsWindow) {
  FakeMorvik server(server_dir_.path());
  AppProcess first(desk_, {"--server", server.url()});
  server.wait_reports({{"report.page", "/dashboard"}}, 1, kStart);
  const auto window = wait_app_window(desk_.display(), first.pid(), kStart);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_viewable(desk_.display(), *window, true, kStart));
  // Closed with keep_running on (the default): hidden, still running.
  request_close(desk_.display(), *window);
  ASSERT_TRUE(wait_viewable(desk_.display(), *window, false, 10s));

  AppProcess second(desk_, {});
  const auto ended = second.wait_exit(kStart);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(find_app_window(desk_.display(), second.pid()));
  EXPECT_TRUE(wait_viewable(desk_.display(), *window, true, 10s));
  EXPECT_TRUE(first.running());
}

TEST_F(AppTest, ClosingHidesWithKeepRunningAndOtherwiseExitsWithZero) {
  FakeMorvik server(server_dir_.path());
  for (const bool keep_running : {true, false}) {
    SCOPED_TRACE(keep_running);
    save_settings(desk_, {{"server_url", server.url()},
                          {"deployment", "server"},
                          {"window", {{"keep_running", keep_running}, {"badge", true}}}});
    AppProcess app(desk_, {});
    const auto window = wait_app_window(desk_.display(), app.pid(), kStart);
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_viewable(desk_.display(), *window, true, kStart));
    request_close(desk_.display(), *window);
    if (keep_running) {
      EXPECT_TRUE(wait_viewable(desk_.display(), *window, false, 10s));
      EXPECT_TRUE(app.running());
    } else {
      const auto ended = app.wait_exit(10s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->code, 0);
    }
  }
}

// The program's own start (display, web engine) varies with the machine, so the time a server
// that never answers adds is measured against a start on a server that refuses at once.
std::chrono::steady_clock::duration time_to_window(const AppDesk& desk, const std::string& url,
                                                   std::chrono::steady_clock::duration deadline) {
  std::ofstream(desk.settings_file())
      << json::serialize(json::object{{"server_url", url}, {"deployment", "server"}});
  const auto launched = std::chrono::steady_clock::now();
  AppProcess app(desk, {});
  const auto window = wait_app_window(
      desk.display(), app.pid(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
  EXPECT_TRUE(window) << "no window for " << url;
  return std::chrono::steady_clock::now() - launched;
}

TEST_F(AppTest, AServerWhoseConnectsHangGivesTheStartPageWithinThreeSeconds) {
  std::filesystem::create_directories(desk_.config_dir());
  std::uint16_t closed = 0;
  {
    LoopbackServer gone([](Connection&) {});
    closed = gone.port();
  }
  const auto refused =
      time_to_window(desk_, "http://127.0.0.1:" + std::to_string(closed) + "/", kStart);
  StalledListener stalled;
  time_to_window(desk_, "http://127.0.0.1:" + std::to_string(stalled.port()) + "/", refused + 3s);
}

}  // namespace
}  // namespace tellune::testing
