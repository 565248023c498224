// The real program on a private display as a desktop meets it: the console keeps its sign-in
// from one start to the next, its windows carry the application's icon and the class that its
// desktop entries name, it follows a dark theme, and its start page takes the keyboard at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/plugins/autostart.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/window_manager.hpp"
#include "tests/support/x_screen.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// Every console page reports the cookies it sees, then sets a day-long one if it has none. The
// server's journal shows a cookie it was sent only by its fingerprint.
constexpr char kCookie[] = "stay=signed-in";
constexpr char kCookiePage[] = R"js(
window.fakeMorvik.report({cookie: document.cookie || 'none'});
if (!document.cookie.includes('stay=signed-in'))
  document.cookie = 'stay=signed-in; max-age=86400; path=/';
)js";

// The console's background in a dark and a light theme.
constexpr Rgb kDark{0x1E, 0x1F, 0x21};
constexpr Rgb kLight{0xF7, 0xF7, 0xF8};

// The value of `key` in a desktop entry's text; empty when it has none.
std::string entry_value(const std::string& entry, const std::string& key) {
  const std::string start = "\n" + key + "=";
  const auto at = entry.find(start);
  if (at == std::string::npos)
    return {};
  const auto from = at + start.size();
  return entry.substr(from, entry.find('\n', from) - from);
}

class DesktopAppTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return desk_.home() / "data/com.brisca.tellune"; }
  fs::path cache_dir() const { return desk_.home() / "cache/com.brisca.tellune"; }

  AppDesk desk_;
  TempDir server_dir_;
};

TEST_F(DesktopAppTest, APagesCookieLastsFromOneStartToTheNextInEveryConsoleWindow) {
  FakeMorvik server(server_dir_.path());
  server.set_page_script(kCookiePage);
  const fs::path cookies = data_dir() / "console-webview/cookies.sqlite";
  {
    AppProcess app(desk_, {"--server", server.url()});
    server.wait_reports({{"report.page", "/dashboard"}, {"report.cookie", "none"}}, 1, kAppStart);
    // The companion windows open once the dashboard has loaded, with the console's cookies.
    for (const char* page : {"/desktop/quick-ask", "/desktop/blobby"}) {
      SCOPED_TRACE(page);
      server.wait_reports({{"report.page", page}, {"report.cookie", journal_fingerprint(kCookie)}},
                          1, kAppStart);
    }
    // Kept on the disk, for the owner's eyes only.
    ASSERT_TRUE(wait_until(
        [&] {
          return fs::exists(cookies) && read_file(cookies).find("signed-in") != std::string::npos;
        },
        kAppStart));
    EXPECT_EQ(fs::status(cookies).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait_exit(kAppStart));
  }
  AppProcess again(desk_, {});
  server.wait_reports(
      {{"report.page", "/dashboard"}, {"report.cookie", journal_fingerprint(kCookie)}}, 1,
      kAppStart);
  // What can be fetched again is cached with the user's caches, not with the data.
  EXPECT_TRUE(fs::is_directory(cache_dir() / "console-webview"));
  EXPECT_FALSE(fs::exists(data_dir() / "console-webview/cache"));
}

TEST_F(DesktopAppTest, EveryWindowCarriesTheIconAndTheClassThatBothEntriesName) {
  // The install step writes the scheme handler's entry and the icon; start at login, the
  // autostart entry.
  const DevToolRun installed =
      run_dev_tool({"install-scheme-handler", app_program().string()}, desk_.home());
  ASSERT_EQ(installed.code, 0) << installed.err;
  {
    EnvOverride own_desktop;
    own_desktop.set("XDG_CONFIG_HOME", (desk_.home() / "config").string());
    ASSERT_TRUE(framework::Autostart(app_program()).enable());
  }
  const std::vector<fs::path> entries = {
      desk_.home() / "data/applications/com.brisca.tellune.desktop",
      desk_.home() / "config/autostart/com.brisca.tellune.desktop"};

  FakeMorvik server(server_dir_.path());
  AppProcess app(desk_, {"--server", server.url()});
  for (const char* page : {"/dashboard", "/desktop/quick-ask", "/desktop/blobby"})
    server.wait_reports({{"report.page", page}, {"report.loaded", "true"}}, 1, kAppStart);
  ASSERT_TRUE(wait_app_window(desk_.display(), app.pid(), kAppStart));
  // The console and the character; the quick-ask panel has no window on the screen until shown.
  const std::vector<unsigned long> windows = app_windows(desk_.display(), app.pid());
  EXPECT_GE(windows.size(), 2u);

  for (const fs::path& entry : entries) {
    SCOPED_TRACE(entry);
    const ProgramRun checked = run_program("/usr/bin/desktop-file-validate", {entry.string()});
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "");
    const std::string text = read_file(entry);
    const std::string icon = entry_value(text, "Icon");
    EXPECT_TRUE(
        fs::is_regular_file(desk_.home() / "data/icons/hicolor/48x48/apps" / (icon + ".png")))
        << "Icon=" << icon;
    for (const unsigned long window : windows) {
      SCOPED_TRACE(window);
      const std::optional<WindowClass> named = window_class(desk_.display(), window);
      ASSERT_TRUE(named);
      EXPECT_EQ(named->name, entry_value(text, "StartupWMClass"));
    }
  }
  for (const unsigned long window : windows) {
    SCOPED_TRACE(window);
    const auto sizes = window_icon_sizes(desk_.display(), window);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair<long, long>{48, 48}), sizes.end())
        << sizes.size() << " pictures";
  }
}

// The dashboard draws nothing behind its text: what shows is the console's own background.
TEST_F(DesktopAppTest, TheConsoleFollowsTheThemeGtkDrawsWith) {
  FakeMorvik server(server_dir_.path());
  desk_.save_settings({{"server_url", server.url()},
                       {"deployment", "server"},
                       {"appearance", {{"look", "standard"}, {"mode", "system"}}}});
  struct Case {
    const char* theme;
    Rgb background;
  };
  for (const Case& c : {Case{"Adwaita:dark", kDark}, Case{"Adwaita", kLight}}) {
    SCOPED_TRACE(c.theme);
    AppProcess app(desk_, {}, {{"GTK_THEME", c.theme}});
    const auto window = wait_app_window(desk_.display(), app.pid(), kAppStart);
    ASSERT_TRUE(window);
    std::size_t seen = 0;
    const auto mostly_background = [&](const WindowImage& image) {
      seen = image.count(c.background, 2);
      return seen > image.pixels.size() / 2;
    };
    EXPECT_TRUE(wait_window_image(desk_.display(), *window, mostly_background, kAppStart))
        << seen << " pixels of the background";
  }
}

TEST_F(DesktopAppTest, TypingRightAfterTheStartPageOpensFillsItsAddressField) {
  const WindowManager window_manager(desk_.display());
  FakeMorvik server(server_dir_.path());
  desk_.save_settings({{"deployment", "local"}});
  AppProcess app(desk_, {});
  Display* const display = desk_.display();
  const auto window = wait_app_window(display, app.pid(), kAppStart);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_until([&] { return active_window(display) == window; }, kAppStart));
  // The page is drawn: white card and form.
  ASSERT_TRUE(wait_window_image(
      display, *window,
      [](const WindowImage& image) {
        return image.count(Rgb{255, 255, 255}) >= 50'000;
      },
      kAppStart));
  type_text(display, server.url());
  press_key(display, "Return");
  server.wait_reports({{"report.page", "/desktop/readiness"}}, 1, kAppStart);
}

}  // namespace
}  // namespace tellune::testing
