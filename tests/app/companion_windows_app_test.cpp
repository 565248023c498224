// The companion windows of the real program on a private display with a window manager,
// against fake-morvik, seen from outside through the X server: where the
// floating character and the quick-ask panel stand and how large, that they have no frame, are
// kept above, stay out of the taskbar and offer neither minimising nor maximising, that the
// shortcut summons the panel and puts it away again, that losing the focus hides the panel
// unless its page pinned it, and that they come once the console shows the server, however it
// got there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/app_process.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/tray_panel.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/window_manager.hpp"
#include "tests/support/x_client.hpp"
#include "tests/support/x_screen.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;
namespace json = boost::json;

constexpr auto kCompanionWindowsStart = 40s;
constexpr auto kWait = 20s;

// The panel's page pins it the second time it is shown.
constexpr char kPinOnSecondShow[] = R"(
if (location.pathname.endsWith('/desktop/quick-ask')) {
  let shown = 0;
  window.__TELLUNE_IPC__.listen('desktop:quick-ask', () => {
    shown += 1;
    if (shown === 2) window.fakeMorvik.invoke('set_quick_ask_pinned', {pinned: true});
  });
}
)";

class CompanionWindowsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_page_script(kPinOnSecondShow);
    std::filesystem::create_directories(desk_.config_dir());
    std::ofstream(desk_.settings_file())
        << json::serialize(json::object{{"server_url", server_.url()},
                                        {"deployment", "server"},
                                        // The window manager holds Alt+Space for its own menu.
                                        {"shortcuts", {{"quick_ask", "CmdOrCtrl+Alt+K"}}}});
  }

  Display* display() const { return desk_.display(); }

  // Waits until the started program shows its console and offers its tray menu.
  void wait_console_and_tray(const AppProcess& app, std::optional<unsigned long>& console,
                             std::optional<TrayPanel>& panel) {
    console = wait_app_window(display(), app.pid(), kCompanionWindowsStart);
    ASSERT_TRUE(console);
    ASSERT_TRUE(wait_viewable(display(), *console, true, kCompanionWindowsStart));
    panel = TrayPanel::find(app.pid(), "tray", kCompanionWindowsStart);
    ASSERT_TRUE(panel) << "no tray menu on the session bus";
  }

  void move_pointer(int x, int y) { testing::move_pointer(display(), x, y); }

  // A window of another program takes the focus, as when the person clicks elsewhere.
  void focus_other_window() { ASSERT_TRUE(focus_new_window(display(), kWait)); }

  void expect_companion_look(unsigned long window) {
    const std::vector<std::string> state = net_wm_state(display(), window);
    EXPECT_THAT(state, Contains("_NET_WM_STATE_ABOVE"));
    EXPECT_THAT(state, Contains("_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_EQ(frame_extents(display(), window), (std::vector<long>{0, 0, 0, 0}));
    // Out of the taskbar, a minimised companion would have no way back.
    const std::vector<std::string> actions = net_wm_allowed_actions(display(), window);
    EXPECT_THAT(actions, Contains("_NET_WM_ACTION_CLOSE"));
    for (const char* refused : {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_FULLSCREEN"})
      EXPECT_THAT(actions, Not(Contains(refused)));
  }

  // The saved server is `server`; the start page opens when it does not answer.
  void save_server(const std::string& server) {
    std::ofstream(desk_.settings_file())
        << json::serialize(json::object{{"server_url", server}, {"deployment", "server"}});
  }

  // The character's window shown, and the quick-ask panel's page loaded (the panel stays
  // hidden, with no X window of its own yet).
  void expect_companions(const AppProcess& app, FakeMorvik& server) {
    const auto blobby = wait_titled_window(display(), app.pid(), "Blobby", kCompanionWindowsStart);
    ASSERT_TRUE(blobby) << "no character";
    EXPECT_TRUE(wait_viewable(display(), *blobby, true, kWait));
    server.wait_reports({{"report.page", "/desktop/blobby"}, {"report.loaded", "true"}}, 1,
                        kCompanionWindowsStart);
    server.wait_reports({{"report.page", "/desktop/quick-ask"}, {"report.loaded", "true"}}, 1,
                        kCompanionWindowsStart);
  }

  AppDesk desk_;
  WindowManager window_manager_{desk_.display()};
  TempDir server_dir_;
  FakeMorvik server_{server_dir_.path()};
  OtherClient keyboard_{desk_.display_name()};
};

TEST_F(CompanionWindowsApp, CharacterAndPanelStandWhereTheyBelongAndThePanelComesAndGoes) {
  AppProcess app(desk_, {});

  // The character: near the monitor's bottom-right corner (1280 x 1024), at its base size.
  const auto blobby = wait_titled_window(display(), app.pid(), "Blobby", kCompanionWindowsStart);
  ASSERT_TRUE(blobby);
  ASSERT_TRUE(wait_viewable(display(), *blobby, true, kWait));
  EXPECT_TRUE(wait_until(
      [&] {
        return screen_rect(display(), *blobby) == ScreenRect{1032, 696, 200, 232};
      },
      kWait))
      << screen_rect(display(), *blobby).x << "," << screen_rect(display(), *blobby).y;
  expect_companion_look(*blobby);
  // The console is a window like any other.
  const auto console = wait_app_window(display(), app.pid(), kWait);
  ASSERT_TRUE(console);
  EXPECT_THAT(net_wm_allowed_actions(display(), *console),
              IsSupersetOf({"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ"}));

  // The panel is built hidden (GTK makes no X window for it yet); the shortcut shows it
  // centred a fifth down the monitor under the pointer.
  server_.wait_reports({{"report.page", "/desktop/quick-ask"}, {"report.loaded", "true"}}, 1,
                       kCompanionWindowsStart);
  move_pointer(100, 700);
  keyboard_.chord({"Control_L", "Alt_L", "k"});
  const auto panel = wait_titled_window(display(), app.pid(), "Hỏi nhanh", kWait);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(wait_viewable(display(), *panel, true, kWait));
  EXPECT_TRUE(wait_until(
      [&] {
        return screen_rect(display(), *panel) == ScreenRect{300, 204, 680, 64};
      },
      kWait))
      << screen_rect(display(), *panel).x << "," << screen_rect(display(), *panel).y << " "
      << screen_rect(display(), *panel).width << "x" << screen_rect(display(), *panel).height;
  expect_companion_look(*panel);

  // Unpinned, it goes when another window takes the focus.
  focus_other_window();
  EXPECT_TRUE(wait_viewable(display(), *panel, false, kWait));

  // Shown again, its page pins it: it stays.
  keyboard_.chord({"Control_L", "Alt_L", "k"});
  ASSERT_TRUE(wait_viewable(display(), *panel, true, kWait));
  server_.wait_reports({{"report.command", "set_quick_ask_pinned"}, {"report.ok", "true"}}, 1,
                       kWait);
  focus_other_window();
  EXPECT_FALSE(wait_until([&] { return !window_viewable(display(), *panel); }, 1500ms));

  // The shortcut puts it away even so.
  keyboard_.chord({"Control_L", "Alt_L", "k"});
  EXPECT_TRUE(wait_viewable(display(), *panel, false, kWait));
  EXPECT_TRUE(app.running());
}

// The desktop hands a link to the running copy by starting a second one, which also brings the
// console forward; the panel the link asks for must still be the window left in front.
TEST_F(CompanionWindowsApp, AQuickAskLinkFromASecondCopyLeavesThePanelShown) {
  AppProcess app(desk_, {});
  server_.wait_reports({{"report.page", "/desktop/quick-ask"}, {"report.loaded", "true"}}, 1,
                       kCompanionWindowsStart);
  AppProcess second(desk_, {"morvik://widget/quick-ask"});
  const auto ended = second.wait_exit(kCompanionWindowsStart);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  const auto panel = wait_titled_window(display(), app.pid(), "Hỏi nhanh", kWait);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(wait_viewable(display(), *panel, true, kWait));
  EXPECT_FALSE(wait_until([&] { return !window_viewable(display(), *panel); }, 1500ms));
  EXPECT_TRUE(app.running());
}

// Connecting from the start page moves the console to the server's readiness page, where the
// character stays away; the panel is built there, and the character comes once the console
// shows a page of the server.
TEST_F(CompanionWindowsApp, ConnectingFromTheStartPageBringsTheCharacterWithTheServersPages) {
  save_server(closed_loopback_url());
  AppProcess app(desk_, {});
  std::optional<unsigned long> console;
  std::optional<TrayPanel> panel;
  ASSERT_NO_FATAL_FAILURE(wait_console_and_tray(app, console, panel));
  // The start page's address field takes what the person types once the page is drawn.
  ASSERT_TRUE(wait_window_image(
      display(), *console,
      [](const WindowImage& image) {
        const std::size_t card = image.count(Rgb{255, 255, 255});
        return card >= 50'000 && card < image.pixels.size() / 2;
      },
      kCompanionWindowsStart))
      << "no start page";
  type_text(display(), server_.url());
  press_key(display(), "Return");
  server_.wait_reports({{"report.page", "/desktop/readiness"}, {"report.loaded", "true"}}, 1,
                       kCompanionWindowsStart);
  server_.wait_reports({{"report.page", "/desktop/quick-ask"}, {"report.loaded", "true"}}, 1,
                       kCompanionWindowsStart);
  EXPECT_FALSE(wait_titled_window(display(), app.pid(), "Blobby", 1s));

  ASSERT_TRUE(panel->click({"Cài đặt…"}));
  server_.wait_reports({{"report.page", "/settings/profile"}, {"report.loaded", "true"}}, 1,
                       kCompanionWindowsStart);
  expect_companions(app, server_);
}

// A server down at the start shows the start page; once it is up, the first page of it that
// the console shows brings the companion windows in the same run.
TEST_F(CompanionWindowsApp, AServerThatComesUpAfterTheStartGetsItsCompanionsInThatRun) {
  const std::string address = closed_loopback_url();
  save_server(address);
  AppProcess app(desk_, {});
  std::optional<unsigned long> console;
  std::optional<TrayPanel> panel;
  ASSERT_NO_FATAL_FAILURE(wait_console_and_tray(app, console, panel));

  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  TempDir late_dir;
  FakeMorvik late(late_dir.path(), port);
  ASSERT_TRUE(panel->click({"Cài đặt…"}));
  late.wait_reports({{"report.page", "/settings/profile"}, {"report.loaded", "true"}}, 1,
                    kCompanionWindowsStart);
  expect_companions(app, late);
}

}  // namespace
}  // namespace tellune::testing
