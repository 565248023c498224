// The real program on a private display against fake-morvik: what a person sees of it (its
// window, its lines on standard error, its exit) and what the server sees (the pages asked for).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell_core/server_address.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/x_screen.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

json::object saved_settings(const AppDesk& desk) {
  return json::parse(read_file(desk.settings_file())).as_object();
}

class AppTest : public ::testing::Test {
 protected:
  AppDesk desk_;
  TempDir server_dir_;
};

TEST_F(AppTest, FirstStartSavesTheDefaultServerAndOpensItsDashboard) {
  FakeMorvik server(server_dir_.path());
  AppProcess app(desk_, {}, {{"TELLUNE_TEST_DEFAULT_SERVER", server.url()}});
  server.wait_reports({{"report.page", "/dashboard"}, {"report.loaded", "true"}}, 1, kAppStart);
  const json::object settings = saved_settings(desk_);
  EXPECT_EQ(settings.at("server_url"), json::value(server.url()));
  EXPECT_EQ(settings.at("deployment"), json::value("server"));
  EXPECT_EQ(settings.at("connection_revision").as_string().size(), 36u);
  EXPECT_TRUE(app.running());
}

// The dashboard's script asks for the link's status while the page loads, before the load has
// finished: the call is admitted at every start, the first as well as a later one.
TEST_F(AppTest, TheDashboardsCallsWhileItLoadsAreAdmittedAtEveryStart) {
  FakeMorvik server(server_dir_.path());
  server.set_page_script(
      "if (location.pathname === '/dashboard') window.fakeMorvik.invoke('device_status', {});");
  for (std::size_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    AppProcess app(desk_, {"--server", server.url()});
    const auto reports =
        server.wait_reports({{"report.command", "device_status"}}, start, kAppStart);
    EXPECT_EQ(reports.back().at("ok"), json::value(true)) << json::serialize(reports.back());
  }
}

TEST_F(AppTest, RefusedServerOptionsWriteTheirLineAndChangeNothing) {
  FakeMorvik server(server_dir_.path());
  desk_.save_settings({{"server_url", server.url()}, {"deployment", "local"}});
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
    EXPECT_EQ(app.next_error_line(kAppStart), c.line);
    ASSERT_TRUE(wait_app_window(desk_.display(), app.pid(), kAppStart));
    EXPECT_EQ(read_file(desk_.settings_file()), before);
  }
}

TEST_F(AppTest, ASecondCopyExitsAndTheFirstShowsItsWindow) {
  FakeMorvik server(server_dir_.path());
  AppProcess first(desk_, {"--server", server.url()});
  server.wait_reports({{"report.page", "/dashboard"}}, 1, kAppStart);
  const auto window = wait_app_window(desk_.display(), first.pid(), kAppStart);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_viewable(desk_.display(), *window, true, kAppStart));
  // Closed with keep_running on (the default): hidden, still running.
  request_close(desk_.display(), *window);
  ASSERT_TRUE(wait_viewable(desk_.display(), *window, false, 10s));

  AppProcess second(desk_, {});
  const auto ended = second.wait_exit(kAppStart);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(find_app_window(desk_.display(), second.pid()));
  EXPECT_TRUE(wait_viewable(desk_.display(), *window, true, 10s));
  EXPECT_TRUE(first.running());
}

TEST_F(AppTest, CopiesStartedAtTheSameMomentLeaveExactlyOneRunningWithItsWindow) {
  FakeMorvik server(server_dir_.path());
  desk_.save_settings({{"server_url", server.url()}, {"deployment", "server"}});
  for (const int copies : {3, 2, 3}) {
    SCOPED_TRACE(copies);
    std::vector<std::unique_ptr<AppProcess>> started;
    for (int i = 0; i < copies; ++i)
      started.push_back(std::make_unique<AppProcess>(desk_, std::vector<std::string>{}));
    std::vector<std::optional<platform::ExitStatus>> ended(started.size());
    const auto count_ended = [&] {
      for (std::size_t i = 0; i < started.size(); ++i) {
        if (!ended[i])
          ended[i] = started[i]->wait_exit(0ms);
      }
      return std::ranges::count_if(ended, [](const auto& status) { return status.has_value(); });
    };
    ASSERT_TRUE(wait_until([&] { return count_ended() >= copies - 1; }, kAppStart));
    const auto survivor = std::ranges::find_if(ended, [](const auto& status) { return !status; });
    ASSERT_NE(survivor, ended.end()) << "no copy is left running";
    for (const auto& status : ended) {
      if (status) {
        EXPECT_EQ(status->code, 0) << "signal " << status->signal;
      }
    }
    AppProcess& running = *started[static_cast<std::size_t>(survivor - ended.begin())];
    const auto window = wait_app_window(desk_.display(), running.pid(), kAppStart);
    ASSERT_TRUE(window);
    EXPECT_TRUE(wait_viewable(desk_.display(), *window, true, kAppStart));
    EXPECT_TRUE(running.running());
  }
}

TEST_F(AppTest, ClosingHidesWithKeepRunningAndOtherwiseExitsWithZero) {
  FakeMorvik server(server_dir_.path());
  for (const bool keep_running : {true, false}) {
    SCOPED_TRACE(keep_running);
    desk_.save_settings({{"server_url", server.url()},
                         {"deployment", "server"},
                         {"window", {{"keep_running", keep_running}, {"badge", true}}}});
    AppProcess app(desk_, {});
    const auto window = wait_app_window(desk_.display(), app.pid(), kAppStart);
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_viewable(desk_.display(), *window, true, kAppStart));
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

// The program's own start (display, web engine) varies with the machine and its load, so the
// time a server that never answers adds is measured against a start on a server that refuses at
// once.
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

// The probe gives up after two seconds; a connect left to the system would wait out its SYN
// retries (over two minutes). The ceiling sits far from both, so that a loaded machine, whose
// two starts differ by seconds, still tells them apart.
TEST_F(AppTest, AServerWhoseConnectsHangGivesTheStartPageWithoutWaitingOutTheConnect) {
  std::filesystem::create_directories(desk_.config_dir());
  const auto refused = time_to_window(desk_, closed_loopback_url(), kAppStart);
  StalledListener stalled;
  time_to_window(desk_, "http://127.0.0.1:" + std::to_string(stalled.port()) + "/",
                 2 * refused + 30s);
}

// The bus starts this secret service on the first call, and it never takes its name: the
// bus's caller waits out the activation (25 s) before it hears of a failure.
TEST(AppStart, ASecretServiceThatNeverComesUpHoldsTheLinkNotTheWindow) {
  TempDir services;
  services.write("org.freedesktop.secrets.service",
                 "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/sleep 40\n");
  AppDesk desk(services.path());
  TempDir server_dir;
  FakeMorvik server(server_dir.path());
  desk.save_settings({{"server_url", server.url()}, {"deployment", "server"}});
  AppProcess app(desk, {});
  EXPECT_TRUE(wait_app_window(desk.display(), app.pid(), 20s));
  const std::string gave_up = "The device connection ended: The keychain did not answer in time.";
  std::vector<std::string> lines;
  while (auto line = app.next_error_line(kAppStart)) {
    lines.push_back(*line);
    if (*line == gave_up)
      break;
  }
  EXPECT_THAT(lines, ::testing::Contains(gave_up));
}

// What the start page looks like on the screen. The notice paragraph is tinted
// rgb(255 196 0 / 18%) over the white card; the connect form's error line is #c62828.
constexpr Rgb kNoticeTint{255, 244, 209};
constexpr Rgb kCard{255, 255, 255};
constexpr Rgb kErrorText{198, 40, 40};
// GTK's colour for the chosen item of a menu.
constexpr Rgb kMenuChoice{53, 132, 228};
constexpr int kBlend = 2;

std::size_t notice_pixels(const WindowImage& image) {
  return image.count(kNoticeTint, kBlend);
}

// The notice box is some 500 by 60 pixels, far more than stray blends of other colours give.
bool shows_notice(const WindowImage& image) {
  return notice_pixels(image) >= 10'000;
}

// The card is drawn, rather than a page not yet painted (all window colour) or blank (all white).
bool shows_card(const WindowImage& image) {
  const std::size_t card = image.count(kCard);
  return card >= 50'000 && card < image.pixels.size() / 2;
}

bool shows_error_line(const WindowImage& image) {
  return image.count(kErrorText, 30) >= 100;
}

TEST_F(AppTest, AnUnreachableServerShowsItsNoticeOnTheStartPageOnlyOnce) {
  Display* const display = desk_.display();
  desk_.save_settings({{"server_url", closed_loopback_url()}, {"deployment", "server"}});
  AppProcess app(desk_, {});
  const auto window = wait_app_window(display, app.pid(), kAppStart);
  ASSERT_TRUE(window);

  // The person tries an address the application refuses before any connection is tried, and
  // gets the form's error line. The page asked for the notice as it loaded, and a command sent
  // afterwards is answered after that question: once the error line shows, so would a notice.
  const std::string refused = "bad host";
  ASSERT_FALSE(shell_core::normalize_typed_server_address(refused));
  // The address field has the keyboard as soon as the page shows.
  const auto try_refused_address = [&] {
    type_text(display, refused);
    press_key(display, "Return");
    return wait_window_image(display, *window, shows_error_line, kAppStart);
  };
  ASSERT_TRUE(wait_window_image(display, *window, shows_card, kAppStart)) << "no start page";
  const auto first = try_refused_address();
  ASSERT_TRUE(first) << "no error line under the form";
  EXPECT_TRUE(shows_notice(*first)) << notice_pixels(*first) << " pixels of the notice's tint";

  // Reload as a person does, from the page's own menu: without history Back and Forward are
  // greyed out and Stop has nothing to stop, so the arrow key lands on Reload. A key pressed
  // before the menu holds the keyboard is lost, and pressing again keeps the same choice.
  click(display, *window, 40, 40, 3);
  const auto menu = wait_popup(display, 10s);
  ASSERT_TRUE(menu) << "no context menu";
  ASSERT_TRUE(wait_until(
      [&] {
        press_key(display, "Down");
        return wait_window_image(
                   display, *menu,
                   [](const WindowImage& image) { return image.count(kMenuChoice) >= 500; }, 2s)
            .has_value();
      },
      20s));
  press_key(display, "Return");
  // A fresh page has an empty form without the error line.
  ASSERT_TRUE(wait_window_image(
      display, *window,
      [](const WindowImage& image) { return shows_card(image) && !shows_error_line(image); },
      kAppStart))
      << "the start page did not load again";

  const auto again = try_refused_address();
  ASSERT_TRUE(again) << "no error line under the form after the reload";
  EXPECT_EQ(notice_pixels(*again), 0u);
  EXPECT_TRUE(app.running());
}
}  // namespace
}  // namespace tellune::testing
