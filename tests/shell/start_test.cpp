// Start-up of the real assembly on the headless backend: the setup sequence over real settings
// files, the start page and its notice as the start page's own bridge call sees them, the
// console window's size, colours, title and close, and show_console.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/async/runtime.hpp"
#include "framework/app_pages.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/credential_store.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_window.hpp"
#include "src/app/page_load.hpp"
#include "src/app/shell_init_script.hpp"
#include "src/app/start_page.hpp"
#include "src/shell/app_assembly.hpp"
#include "src/shell/app_context.hpp"
#include "src/shell/setup.hpp"
#include "tests/shell/started_shell.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::shell {
namespace {

namespace json = boost::json;
using framework::LogicalSize;
using framework::Monitor;
using testing::read_file;

std::string unreachable(const std::string& url) {
  return "Không kết nối được tới " + url +
         ". Hãy kiểm tra mạng rồi thử lại, hoặc đổi địa chỉ máy chủ.";
}

using StartTest = StartedShell;

TEST(ServerArgument, FirstOptionOfEitherFormDecides) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--server"}, std::nullopt},
      {{"--server", "a.example"}, "a.example"},
      {{"--server="}, ""},
      {{"--server=a.example", "--server", "b.example"}, "a.example"},
      {{"morvik://widget/chat", "--server", "--server=x"}, "--server=x"},
      {{"--serverx=a", "--SERVER", "a"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server_argument(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(ConsoleTitle, NamesOnlyAForeignServer) {
  const std::optional<std::string> saved = "https://morvik.example:8443/";
  struct Case {
    std::string page;
    std::optional<std::string> saved;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tellune://localhost/index.html", saved, "Tellune"},
      {"https://morvik.example:8443/dashboard", saved, "Tellune"},
      {"https://morvik.example/dashboard", saved, "morvik.example \u2014 Tellune"},
      {"https://other.example/x", saved, "other.example \u2014 Tellune"},
      {"https://other.example/x", std::nullopt, "other.example \u2014 Tellune"},
      {"http://localhost:3000/", std::nullopt, "localhost \u2014 Tellune"},
      {"http://localhost:3000/", std::string("http://localhost:3000/"), "Tellune"},
      {"tellune://elsewhere/index.html", saved, "elsewhere \u2014 Tellune"},
      {"https://morvik.example:443/", std::string("https://morvik.example/"), "Tellune"},
      {"about:blank", saved, "Tellune"},
      {"", saved, "Tellune"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::console_window_title(c.page, c.saved), c.want) << c.page;
}

TEST(LocalPage, AppPagesAndTheReadinessPage) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tellune://localhost/index.html", true},
      {"https://morvik.example/desktop/readiness", true},
      {"https://morvik.example/en/desktop/readiness///", true},
      {"https://morvik.example/desktop/readinessx", false},
      {"https://morvik.example/desktop/readiness/more", false},
      {"https://morvik.example/dashboard", false},
      {"https://morvik.example/", false},
      {"http://localhost:3000/", false},
      {"https://localhost/index.html", false},
      {"tellune://elsewhere/index.html", false},
  };
  for (const auto& [url, local] : cases)
    EXPECT_EQ(app::is_local_page(url), local) << url;
}

TEST(FirstStartSize, EightyPercentOfTheMonitorAtLeastTheMinimum) {
  struct Case {
    Monitor monitor;
    LogicalSize want;
  };
  const std::vector<Case> cases = {
      {{{0, 0}, {1920, 1080}, 1.0}, {1536, 864}},
      {{{0, 0}, {1920, 1080}, 1.5}, {1024, 600}},
      {{{0, 0}, {1024, 768}, 1.0}, {900, 614}},
      {{{0, 0}, {2561, 1441}, 1.0}, {2049, 1153}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::first_start_size(c.monitor), c.want) << c.monitor.size.width;
}

TEST(DashboardUrl, ResolvedAgainstTheServer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://morvik.example/", "https://morvik.example/dashboard"},
      {"https://morvik.example/team/", "https://morvik.example/team/dashboard"},
      {"https://morvik.example/team", "https://morvik.example/dashboard"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/dashboard"},
  };
  for (const auto& [server, want] : cases)
    EXPECT_EQ(app::dashboard_url(*url::Url::parse(server)), want) << server;
}

TEST(ShellInitScript, PublishesTheFrozenShellRecord) {
  EXPECT_EQ(app::shell_init_script("0.2.0", "main"),
            "Object.defineProperty(window, \"__MORVIK_SHELL__\", { value: Object.freeze("
            "{\"platform\":\"linux\",\"version\":\"0.2.0\",\"window\":\"main\",\"vibrancy\":true}"
            ") });");
  EXPECT_NE(app::shell_init_script("0.2.0", "a\"b").find("\"window\":\"a\\\"b\""),
            std::string::npos);
}

TEST_F(StartTest, ServerOptionSavesItsAddressAndAnotherOriginEndsTheOldServersAccess) {
  const json::object grant = {{"path", "/work"}, {"mode", "read_only"}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_server;
    bool old_access_ends;
  };
  const std::vector<Case> cases = {
      {"another origin", {"--server", "127.0.0.2:9"}, "https://127.0.0.2:9/", true},
      {"same origin", {"--server=http://127.0.0.1:9/chat"}, "http://127.0.0.1:9/chat", false},
      {"no option", {"--server"}, "http://127.0.0.1:9/", false},
      {"refused", {"--server="}, "http://127.0.0.1:9/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    write_settings({{"server_url", "http://127.0.0.1:9/"},
                    {"deployment", "local"},
                    {"connection_revision", "rev-1"},
                    {"local_grants", json::array{grant}}});
    start(c.args);
    const json::object settings = saved();
    EXPECT_EQ(settings.at("server_url"), json::value(c.want_server));
    EXPECT_EQ(settings.at("deployment"), json::value("local"));
    EXPECT_EQ(settings.at("local_grants").as_array().empty(), c.old_access_ends);
    EXPECT_EQ(settings.at("connection_revision") != json::value("rev-1"), c.old_access_ends);
  }
}

TEST_F(StartTest, FirstStartSavesTheDefaultServerUnlessALocalDeploymentIsChosen) {
  testing::LoopbackServer server([](testing::Connection&) {});
  const std::string url = server.url("http", "/", "127.0.0.1");
  env_.set("TELLUNE_TEST_DEFAULT_SERVER", url);
  start();
  EXPECT_EQ(saved().at("server_url"), json::value(url));
  EXPECT_EQ(saved().at("deployment"), json::value("server"));
  EXPECT_EQ(backend_->webview("main")->url, url + "dashboard");

  TearDown();
  std::filesystem::remove(settings_file());
  write_settings({{"deployment", "local"}});
  start();
  const json::object untouched = saved();
  const json::value* server_url = untouched.if_contains("server_url");
  EXPECT_TRUE(!server_url || server_url->is_null());
  EXPECT_EQ(backend_->webview("main")->url, app::local_start_page_url());
  EXPECT_EQ(page_notice(), json::value(nullptr));
}

TEST_F(StartTest, AnUnreachableServerGivesTheStartPageWithItsNoticeOnce) {
  const std::string url = testing::closed_loopback_url();
  write_settings({{"server_url", url}, {"deployment", "server"}});
  start();
  EXPECT_EQ(backend_->webview("main")->url, app::local_start_page_url());
  EXPECT_EQ(page_notice(), json::value(unreachable(url)));
  EXPECT_EQ(page_notice(), json::value(nullptr));
}

TEST_F(StartTest, TheUnreachableNoticeWinsOverTheRepairNotice) {
  testing::LoopbackServer reachable([](testing::Connection&) {});
  const std::string closed = testing::closed_loopback_url();
  for (const std::string& server : {closed, reachable.url("http", "/", "127.0.0.1")}) {
    SCOPED_TRACE(server);
    TearDown();
    home_.write("config/com.brisca.tellune/server.json", "{not json");
    env_.set("TELLUNE_TEST_DEFAULT_SERVER", server);
    start();
    if (server == closed) {
      EXPECT_EQ(page_notice(), json::value(unreachable(closed)));
    } else {
      // The console opens on the dashboard; the repair notice is what the state keeps.
      auto kept = app::startup_notice(app_->state<app::StartupNotice>());
      ASSERT_TRUE(kept);
      EXPECT_NE(kept->find("server.json"), std::string::npos) << *kept;
    }
  }
}

TEST_F(StartTest, ShowConsoleBringsBackTheWindowOrMakesItAfresh) {
  const std::string url = testing::closed_loopback_url();
  write_settings({{"server_url", url}, {"deployment", "server"}});
  start();
  EXPECT_EQ(page_notice(), json::value(unreachable(url)));

  ASSERT_TRUE(app_->window("main")->hide());
  ASSERT_TRUE(app::show_console(*app_));
  EXPECT_TRUE(backend_->window("main")->visible);
  EXPECT_EQ(page_notice(), json::value(nullptr));  // not renewed for an existing window

  ASSERT_TRUE(app_->window("main")->destroy());
  ASSERT_TRUE(app::show_console(*app_));
  ASSERT_TRUE(app_->window("main"));
  EXPECT_EQ(page_notice(), json::value(unreachable(url)));
}

TEST_F(StartTest, FirstStartFillsEightyPercentOfTheMonitorUntilAWindowStateIsSaved) {
  const Monitor monitor{{0, 0}, {1920, 1080}, 1.0};
  start({}, monitor);
  auto window = backend_->window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size, (LogicalSize{1536, 864}));
  EXPECT_TRUE(window->options.center);
  EXPECT_EQ(window->min_size, app::kConsoleMinSize);

  TearDown();
  home_.write("config/com.brisca.tellune/.window-state.json",
              R"({"main":{"x":40,"y":50,"width":1000,"height":700,"maximized":false,)"
              R"("fullscreen":false,"decorated":true,"visible":false}})");
  start({}, monitor);
  window = backend_->window("main");
  EXPECT_EQ(window->size, (LogicalSize{1000, 700}));
  EXPECT_EQ(window->position, (framework::LogicalPosition{40, 50}));
  EXPECT_TRUE(window->visible);  // a console hidden at exit is not restored hidden
}

TEST_F(StartTest, TheConsoleKeepsItsMaximisedAndFullScreenStatesAcrossRuns) {
  const std::filesystem::path state_file = home_ / "config/com.brisca.tellune/.window-state.json";
  struct Case {
    bool maximized;
    bool fullscreen;
  };
  for (const Case c :
       {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << "maximized " << c.maximized << " fullscreen " << c.fullscreen);
    TearDown();
    std::filesystem::remove(state_file);
    start();
    backend_->raise("main", framework::Moved{{40, 50}});
    backend_->raise("main", framework::Resized{{1000, 700}});
    // The person maximises or goes full screen: the window manager moves and sizes it.
    const auto main = app_->window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->set_maximized(c.maximized));
    ASSERT_TRUE(main->set_fullscreen(c.fullscreen));
    backend_->raise("main", framework::Moved{{0, 0}});
    backend_->raise("main", framework::Resized{{1920, 1080}});
    TearDown();

    const json::object kept = json::parse(read_file(state_file)).at("main").as_object();
    EXPECT_EQ(kept.at("maximized"), c.maximized);
    EXPECT_EQ(kept.at("fullscreen"), c.fullscreen);
    const bool normal = !c.maximized && !c.fullscreen;
    // The size and place it had before, so that leaving either state gives them back.
    EXPECT_EQ(kept.at("width"), normal ? 1920 : 1000);
    EXPECT_EQ(kept.at("height"), normal ? 1080 : 700);
    EXPECT_EQ(kept.at("x"), normal ? 0 : 40);

    start();
    const auto window = backend_->window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->maximized, c.maximized);
    EXPECT_EQ(window->fullscreen, c.fullscreen);
  }
}

TEST_F(StartTest, ClosedToTheTrayTheConsoleKeepsThePlaceItHadWhileShown) {
  write_settings({{"deployment", "local"}, {"window", {{"keep_running", true}, {"badge", true}}}});
  start();
  backend_->raise("main", framework::Moved{{40, 50}});
  backend_->raise("main", framework::Resized{{1000, 700}});
  backend_->raise("main", framework::CloseRequested{});
  ASSERT_FALSE(backend_->window("main")->visible);
  // What the window system tells of the hidden window is not where the person left it.
  backend_->raise("main", framework::Moved{{0, 0}});
  backend_->raise("main", framework::Resized{{1, 1}});
  TearDown();

  const json::object kept =
      json::parse(read_file(home_ / "config/com.brisca.tellune/.window-state.json"))
          .at("main")
          .as_object();
  EXPECT_EQ(kept.at("x"), 40);
  EXPECT_EQ(kept.at("y"), 50);
  EXPECT_EQ(kept.at("width"), 1000);
  EXPECT_EQ(kept.at("height"), 700);
}

TEST_F(StartTest, ADamagedWindowStateIsSetAsideAndNoEarlierCopyIsReplaced) {
  const std::filesystem::path folder = home_ / "config/com.brisca.tellune";
  const std::string damaged[] = {R"({"main":)", "[1, 2"};
  for (const std::string& text : damaged) {
    TearDown();
    home_.write("config/com.brisca.tellune/.window-state.json", text);
    start();
    backend_->raise("main", framework::Moved{{40, 50}});
    backend_->raise("main", framework::Resized{{1000, 700}});
    TearDown();
  }
  EXPECT_EQ(read_file(folder / ".window-state.json.invalid"), damaged[0]);
  EXPECT_EQ(read_file(folder / ".window-state.json.invalid.1"), damaged[1]);
  EXPECT_EQ(json::parse(read_file(folder / ".window-state.json")).at("main").at("x"), 40);
}

TEST_F(StartTest, AppearanceFollowsTheLookTheModeAndTheKindOfPage) {
  const std::string server = testing::closed_loopback_url();
  const framework::BackdropEffect mica{framework::BackdropKind::kMica, std::nullopt};
  struct Case {
    std::string look;
    std::string mode;
    std::string page;
    std::optional<framework::BackdropEffect> effect;
    framework::Rgba colour;
  };
  // Where the console asks for clear, this host shows the theme's solid colour.
  const std::vector<Case> cases = {
      {"paper", "dark", server + "dashboard", std::nullopt, app::kDark},
      {"paper", "light", server + "dashboard", std::nullopt, app::kLight},
      {"glass", "dark", server + "dashboard", mica, app::kDark},
      {"paper", "dark", server + "desktop/readiness/", mica, app::kDark},
      {"paper", "light", app::local_start_page_url(), mica, app::kLight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.look + " " + c.mode + " " + c.page);
    TearDown();
    write_settings({{"server_url", server},
                    {"deployment", "server"},
                    {"appearance", {{"look", c.look}, {"mode", c.mode}}}});
    start();
    backend_->load("main", c.page);
    const auto window = backend_->window("main");
    EXPECT_EQ(window->effect, c.effect);
    EXPECT_EQ(window->background, c.colour);
    EXPECT_EQ(backend_->webview("main")->background, c.colour);
  }
}

TEST_F(StartTest, TheTitleNamesAForeignHost) {
  const std::string server = testing::closed_loopback_url();
  write_settings({{"server_url", server}, {"deployment", "server"}});
  start();
  backend_->load("main", server + "dashboard");
  EXPECT_EQ(backend_->window("main")->title, "Tellune");
  backend_->load("main", "http://127.0.0.2:9/page");
  EXPECT_EQ(backend_->window("main")->title, "127.0.0.2 \u2014 Tellune");
}

TEST_F(StartTest, ClosingHidesWithKeepRunningAndOtherwiseExits) {
  for (const bool keep_running : {true, false}) {
    SCOPED_TRACE(keep_running);
    TearDown();
    write_settings(
        {{"deployment", "local"}, {"window", {{"keep_running", keep_running}, {"badge", true}}}});
    start();
    backend_->raise("main", framework::CloseRequested{});
    if (keep_running) {
      EXPECT_FALSE(backend_->window("main")->visible);
      EXPECT_FALSE(backend_->window("main")->destroyed);
      EXPECT_EQ(backend_->exit_code(), std::nullopt);
    } else {
      EXPECT_EQ(backend_->exit_code(), 0);
    }
  }
}

}  // namespace
}  // namespace tellune::shell
