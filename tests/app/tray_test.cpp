// The real program's tray as a desktop panel sees it on the session bus: its entries, and
// what clicking them does to the console window and its pages, through to quitting.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/app_process.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/tray_panel.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/window_manager.hpp"
#include "tests/support/x_screen.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The console pages report each move inside themselves.
constexpr char kNavigationReporter[] =
    "window.__morvikNavigate = (path) => window.fakeMorvik.report({navigated: path});";

std::vector<std::string> labels(const json::array& entries) {
  std::vector<std::string> out;
  for (const json::value& entry : entries) {
    const json::object& object = entry.as_object();
    out.emplace_back(object.contains("label") ? object.at("label").as_string().c_str() : "—");
  }
  return out;
}

const json::object& entry_labelled(const json::array& entries, std::string_view label) {
  for (const json::value& entry : entries) {
    if (const auto* own = entry.as_object().if_contains("label"); own && own->as_string() == label)
      return entry.as_object();
  }
  throw std::runtime_error("no entry " + std::string(label));
}

// Settings that open the console on `server` and keep the program running in the tray.
void save_server_settings(const AppDesk& desk, const FakeMorvik& server) {
  std::filesystem::create_directories(desk.config_dir());
  std::ofstream(desk.settings_file())
      << json::serialize(json::object{{"server_url", server.url()},
                                      {"deployment", "server"},
                                      {"window", {{"keep_running", true}, {"badge", true}}}});
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const ProcEntry& process : living_processes()) {
    if (process.parent == pid)
      out.push_back(process.pid);
  }
  return out;
}

TEST(AppTray, APanelShowsTheMenuAndItsItemsDriveTheConsoleUntilQuit) {
  AppDesk desk;
  TempDir server_dir;
  FakeMorvik server(server_dir.path());
  server.set_page_script(kNavigationReporter);
  save_server_settings(desk, server);

  AppProcess app(desk, {});
  const auto window = wait_app_window(desk.display(), app.pid(), kAppStart);
  ASSERT_TRUE(window);
  server.wait_reports({{"report.page", "/dashboard"}, {"report.loaded", "true"}}, 1, kAppStart);
  const auto panel = TrayPanel::find(app.pid(), "tray", kAppStart);
  ASSERT_TRUE(panel) << "no tray menu on the session bus";

  const json::array entries = panel->layout();
  EXPECT_EQ(
      labels(entries),
      (std::vector<std::string>{
          "Mở Tellune", "Cuộc trò chuyện mới", "Hỏi nhanh", "Chụp màn hình vào cuộc trò chuyện mới",
          "—", "Blobby", "Hoạt động và quyền truy cập", "Tellune trên máy này", "—", "Cài đặt…",
          "Đổi máy chủ…", "Kiểm tra bản cập nhật…", "Help", "—", "Thoát Tellune"}))
      << json::serialize(entries);
  const json::array& local =
      entry_labelled(entries, "Tellune trên máy này").at("entries").as_array();
  EXPECT_EQ(labels(local),
            (std::vector<std::string>{"Bật", "Tắt", "Cập nhật không gian làm việc cục bộ…"}));
  for (const json::value& entry : local)
    EXPECT_EQ(entry.at("enabled"), false);
  const json::array& blobby = entry_labelled(entries, "Blobby").at("entries").as_array();
  EXPECT_EQ(entry_labelled(blobby, "Hiện blobby").at("toggle"), 1);
  // The panel shows each item's keys beside it.
  const auto shortcut = [](const json::object& entry) {
    const json::value* keys = entry.if_contains("shortcut");
    return keys ? std::string(keys->as_string()) : std::string("none");
  };
  EXPECT_EQ(shortcut(entry_labelled(entries, "Mở Tellune")), "Control+Shift+o");
  EXPECT_EQ(shortcut(entry_labelled(entries, "Cuộc trò chuyện mới")), "Control+n");
  EXPECT_EQ(shortcut(entry_labelled(entries, "Cài đặt…")), "Control+comma");
  EXPECT_EQ(shortcut(entry_labelled(blobby, "Hiện blobby")), "Control+Shift+b");
  EXPECT_EQ(shortcut(entry_labelled(entries, "Đổi máy chủ…")), "none");

  // Closed, the console only hides; the tray brings it back.
  request_close(desk.display(), *window);
  ASSERT_TRUE(wait_viewable(desk.display(), *window, false, 10s));
  ASSERT_TRUE(panel->click({"Mở Tellune"}));
  EXPECT_TRUE(wait_viewable(desk.display(), *window, true, 10s));

  // The loaded console page moves inside itself.
  ASSERT_TRUE(panel->click({"Cài đặt…"}));
  server.wait_reports({{"report.navigated", "/settings/profile"}}, 1, kAppStart);
  ASSERT_TRUE(panel->click({"Blobby", "Tuỳ chỉnh blobby…"}));
  server.wait_reports({{"report.navigated", "/settings/desktop/blobby"}}, 1, kAppStart);

  // Quitting ends the program and the web processes it started.
  const std::vector<pid_t> helpers = children_of(app.pid());
  EXPECT_FALSE(helpers.empty());
  ASSERT_TRUE(panel->click({"Thoát Tellune"}));
  const auto ended = app.wait_exit(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  for (const pid_t helper : helpers)
    EXPECT_TRUE(wait_until([&] { return !process_running(helper); }, 10s))
        << "process " << helper << " stays";
}

// However the program is left, the console comes back where the person last put it.
TEST(AppTray, EveryWayOfQuittingKeepsWhereTheConsoleWasMoved) {
  AppDesk desk;
  const WindowManager window_manager(desk.display());
  TempDir server_dir;
  FakeMorvik server(server_dir.path());
  struct Way {
    std::string name;
    bool keep_running;
    int x;
    int y;
  };
  // Each move keeps the window inside the screen, where a window manager leaves a new window.
  const std::vector<Way> ways = {{"the tray's quit item", true, 200, 120},
                                 {"closing the window", false, 60, 150}};
  // The console is moved once its page is in, when the program has settled its window.
  std::size_t starts = 0;
  const auto settled = [&] {
    server.wait_reports({{"report.page", "/dashboard"}, {"report.loaded", "true"}}, ++starts,
                        kAppStart);
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::filesystem::create_directories(desk.config_dir());
    std::ofstream(desk.settings_file()) << json::serialize(
        json::object{{"server_url", server.url()},
                     {"deployment", "server"},
                     {"window", {{"keep_running", way.keep_running}, {"badge", true}}}});
    ScreenRect moved;
    {
      AppProcess app(desk, {});
      const auto window = wait_titled_window(desk.display(), app.pid(), "Tellune", kAppStart);
      ASSERT_TRUE(window);
      ASSERT_TRUE(wait_viewable(desk.display(), *window, true, kAppStart));
      const auto panel = TrayPanel::find(app.pid(), "tray", kAppStart);
      ASSERT_TRUE(panel) << "no tray menu on the session bus";
      settled();
      const ScreenRect before = screen_rect(desk.display(), *window);
      move_window(desk.display(), *window, way.x, way.y);
      ASSERT_TRUE(wait_until(
          [&] {
            moved = screen_rect(desk.display(), *window);
            return moved.x != before.x && moved.y != before.y;
          },
          10s));
      if (way.keep_running)
        ASSERT_TRUE(panel->click({"Thoát Tellune"}));
      else
        request_close(desk.display(), *window);
      const auto ended = app.wait_exit(10s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->code, 0);
    }
    AppProcess again(desk, {});
    const auto window = wait_titled_window(desk.display(), again.pid(), "Tellune", kAppStart);
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_viewable(desk.display(), *window, true, kAppStart));
    settled();
    ScreenRect shown;
    EXPECT_TRUE(wait_until(
        [&] {
          shown = screen_rect(desk.display(), *window);
          return shown == moved;
        },
        10s))
        << "moved to " << moved.x << "," << moved.y << ", shown at " << shown.x << "," << shown.y;
  }
}

// What the program made in the runtime folder: the tray's pictures and the single-instance
// files all carry its name.
std::vector<std::string> own_runtime_files(const AppDesk& desk) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(desk.home() / "run", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find("tellune") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

TEST(AppTray, QuittingByTheTrayOrBySignalLeavesNoFileOfItsOwnInTheRuntimeFolder) {
  AppDesk desk;
  TempDir server_dir;
  FakeMorvik server(server_dir.path());
  save_server_settings(desk, server);
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "the tray's quit item");
    AppProcess app(desk, {});
    const auto panel = TrayPanel::find(app.pid(), "tray", kAppStart);
    ASSERT_TRUE(panel) << "no tray menu on the session bus";
    // The tray folder and the single-instance lock and socket.
    ASSERT_TRUE(wait_until([&] { return own_runtime_files(desk).size() == 3; }, kAppStart))
        << ::testing::PrintToString(own_runtime_files(desk));
    if (by_signal)
      ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    else
      ASSERT_TRUE(panel->click({"Thoát Tellune"}));
    const auto ended = app.wait_exit(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(own_runtime_files(desk), std::vector<std::string>{});
  }
}

TEST(AppTray, AfterACrashTheNextRunAndItsQuitLeaveNoFileOfItsOwnInTheRuntimeFolder) {
  AppDesk desk;
  TempDir server_dir;
  FakeMorvik server(server_dir.path());
  save_server_settings(desk, server);
  {
    AppProcess crashed(desk, {});
    ASSERT_TRUE(TrayPanel::find(crashed.pid(), "tray", kAppStart)) << "no tray menu on the bus";
    ASSERT_TRUE(wait_until([&] { return own_runtime_files(desk).size() == 3; }, kAppStart))
        << ::testing::PrintToString(own_runtime_files(desk));
    ASSERT_EQ(::kill(crashed.pid(), SIGKILL), 0);
    ASSERT_TRUE(crashed.wait_exit(10s));
  }
  // A killed run removes nothing of its own.
  EXPECT_EQ(own_runtime_files(desk).size(), 3u);

  AppProcess next(desk, {});
  const auto panel = TrayPanel::find(next.pid(), "tray", kAppStart);
  ASSERT_TRUE(panel) << "no tray menu on the session bus";
  // Its tray folder is made by now, and the one the killed run left is gone.
  EXPECT_EQ(own_runtime_files(desk).size(), 3u)
      << ::testing::PrintToString(own_runtime_files(desk));
  ASSERT_TRUE(panel->click({"Thoát Tellune"}));
  const auto ended = next.wait_exit(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(own_runtime_files(desk), std::vector<std::string>{});
}

constexpr char kSaveDiagnosticsTitle[] = "Lưu báo cáo chẩn đoán";
const std::vector<std::string> kExportDiagnostics = {"Help", "Export Diagnostics"};

// The program on a server with a window manager, its console shown and its tray on the bus.
struct ShownApp {
  AppDesk desk;
  WindowManager window_manager{desk.display()};
  TempDir server_dir;
  FakeMorvik server{server_dir.path()};
  std::optional<AppProcess> app;
  unsigned long console = 0;
  std::optional<TrayPanel> panel;

  ShownApp() {
    save_server_settings(desk, server);
    app.emplace(desk, std::vector<std::string>{});
    const auto window = wait_titled_window(desk.display(), app->pid(), "Tellune", kAppStart);
    if (!window || !wait_viewable(desk.display(), *window, true, kAppStart))
      throw std::runtime_error("the console did not show");
    console = *window;
    panel = TrayPanel::find(app->pid(), "tray", kAppStart);
    if (!panel)
      throw std::runtime_error("no tray menu on the session bus");
  }

  // The save dialog, once it is shown.
  std::optional<unsigned long> save_dialog() const {
    const auto dialog =
        wait_titled_window(desk.display(), app->pid(), kSaveDiagnosticsTitle, kAppStart);
    if (dialog && !wait_viewable(desk.display(), *dialog, true, kAppStart))
      return std::nullopt;
    return dialog;
  }
};

TEST(AppTray, AnExportToAPlaceThatCannotBeWrittenShowsThePersonWhy) {
  ShownApp shown;
  Display* display = shown.desk.display();
  ASSERT_TRUE(shown.panel->click(kExportDiagnostics));
  const auto dialog = shown.save_dialog();
  ASSERT_TRUE(dialog);
  activate_window(display, *dialog);
  ASSERT_TRUE(wait_until([&] { return active_window(display) == *dialog; }, 10s));
  // The file's name, as a whole path, in place of the one proposed.
  press_keys(display, {"Control_L", "a"});
  type_text(display, "/proc/diag.json");
  press_key(display, "Return");
  EXPECT_TRUE(
      wait_titled_window(display, shown.app->pid(), "Không lưu được báo cáo chẩn đoán", kAppStart))
      << "the failure was not shown";
  EXPECT_FALSE(std::filesystem::exists("/proc/diag.json"));
}

TEST(AppTray, ChoosingExportAgainBringsItsOneSaveDialogToTheFront) {
  ShownApp shown;
  Display* display = shown.desk.display();
  const pid_t pid = shown.app->pid();
  // Two quick clicks.
  ASSERT_TRUE(shown.panel->click(kExportDiagnostics));
  ASSERT_TRUE(shown.panel->click(kExportDiagnostics));
  const auto dialog = shown.save_dialog();
  ASSERT_TRUE(dialog);
  // Put out of sight, the dialog comes back when the item is chosen again, once the clicks
  // before have long been taken. A window manager ignores the request to iconify a window it
  // has not taken in yet, so the dialog is first seen on screen; and the second quick click,
  // handled late on a loaded machine, may bring it back once, so the request is made again
  // for as long as the dialog stays in sight.
  ASSERT_TRUE(wait_viewable(display, *dialog, true, kAppStart));
  ASSERT_TRUE(wait_until(
      [&] {
        if (!window_viewable(display, *dialog))
          return true;
        iconify_window(display, *dialog);
        return false;
      },
      kAppStart));
  ASSERT_TRUE(shown.panel->click(kExportDiagnostics));
  EXPECT_TRUE(wait_viewable(display, *dialog, true, 10s));
  EXPECT_EQ(titled_windows(display, pid, kSaveDiagnosticsTitle).size(), 1u);
}
}  // namespace
}  // namespace tellune::testing
