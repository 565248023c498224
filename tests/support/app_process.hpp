#pragma once

// The built `tellune` program run as a person runs it: a child process on a private Xvfb
// display with its own home, XDG folders, runtime folder and session bus, and an empty
// program-data folder so that this machine's managed configuration stays out of the test.
// Windows are found and driven from outside through the X server, as a window manager would.

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/line_reader.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_display.hpp"

typedef struct _XDisplay Display;

namespace tellune::testing {

// How long a started application may take to show what a test waits for (its window, its
// tray, its first report), on a loaded machine.
inline constexpr std::chrono::seconds kAppStart{30};

// A display, a session bus and a home shared by the copies of the program one test starts. The
// bus is the desk's own, which starts the services this machine installs, or only those of
// `bus_service_dir`; or the test's own, with the services running there (the keyring of
// with_keyring.sh, which the test reaches too).
class AppDesk {
 public:
  struct TestBus {};

  explicit AppDesk(std::optional<std::filesystem::path> bus_service_dir = std::nullopt);
  explicit AppDesk(TestBus);
  ~AppDesk();
  AppDesk(const AppDesk&) = delete;
  AppDesk& operator=(const AppDesk&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path config_dir() const { return home() / "config/com.brisca.tellune"; }
  std::filesystem::path settings_file() const { return config_dir() / "server.json"; }
  // Writes `settings` as the settings file the program reads as it starts.
  void save_settings(const boost::json::object& settings) const;
  const std::string& display_name() const { return xvfb_.name(); }
  // This test's own connection to the display.
  Display* display() const { return display_; }

  // The environment a copy of the program gets, with `extra` on top.
  std::map<std::string, std::optional<std::string>, std::less<>> environment(
      const std::map<std::string, std::string>& extra) const;

 private:
  // Opens the test's connection to the display and makes the home's folders.
  void open();

  testing_support::XvfbDisplay xvfb_;
  std::optional<SessionBus> bus_;
  std::string bus_address_;
  TempDir home_;
  Display* display_ = nullptr;
};

class AppProcess {
 public:
  // Starts `tellune ARGS...` on the desk, with `env` set besides the desk's environment, held as
  // `held_by` says (a keeper leaves the program in this test's own cgroup, where its run groups
  // then are).
  AppProcess(const AppDesk& desk, std::vector<std::string> args,
             const std::map<std::string, std::string>& env = {},
             platform::Containment held_by = platform::Containment::kAutomatic);

  pid_t pid() const { return child_.pid(); }
  // The next line of the program's standard error; none when it ends or `timeout` passes.
  std::optional<std::string> next_error_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status, when the program ends within `timeout`.
  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  platform::Child child_;
  platform::UniqueFd err_;
  LineReader err_lines_;
};

// The console window of the process `pid` (by _NET_WM_PID, its title and its instance name),
// leaving out GTK's small unmapped client-leader window, the tray icon's own window and the
// companion windows.
std::optional<unsigned long> find_app_window(Display* display, pid_t pid);
// Waits until find_app_window answers; none after `timeout`.
std::optional<unsigned long> wait_app_window(Display* display, pid_t pid,
                                             std::chrono::milliseconds timeout);
bool window_viewable(Display* display, unsigned long window);
// Waits until the window's viewable state is `viewable`; answers whether it came.
bool wait_viewable(Display* display, unsigned long window, bool viewable,
                   std::chrono::milliseconds timeout);
// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
void request_close(Display* display, unsigned long window);
// Moves a client window to (x, y) on the screen, as a person drags it; a window manager carries
// the move out on the client's frame.
void move_window(Display* display, unsigned long window, int x, int y);

// A client window of the process `pid` whose _NET_WM_NAME is `title`, anywhere in the tree (a
// window manager puts clients inside frames of its own); none after `timeout`.
std::optional<unsigned long> wait_titled_window(Display* display, pid_t pid, std::string_view title,
                                                std::chrono::milliseconds timeout);

// Every client window of the process `pid` whose _NET_WM_NAME is `title`, shown or not.
std::vector<unsigned long> titled_windows(Display* display, pid_t pid, std::string_view title);
// The window that the window manager has given the focus (_NET_ACTIVE_WINDOW); none when none.
std::optional<unsigned long> active_window(Display* display);
// Asks the window manager to raise the window and give it the focus, as a task bar does.
void activate_window(Display* display, unsigned long window);
// Asks the window manager to minimise the window, as its title bar's button does.
void iconify_window(Display* display, unsigned long window);

// Where a window is on the screen and how large, as the X server has it.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};
ScreenRect screen_rect(Display* display, unsigned long window);
// The atoms of a client's atom-list `property` by name.
std::vector<std::string> atom_names(Display* display, unsigned long window, const char* property);
// Those of _NET_WM_STATE ("_NET_WM_STATE_ABOVE").
std::vector<std::string> net_wm_state(Display* display, unsigned long window);
// Those of _NET_WM_ALLOWED_ACTIONS, what the window manager offers for the window
// ("_NET_WM_ACTION_MINIMIZE").
std::vector<std::string> net_wm_allowed_actions(Display* display, unsigned long window);
// The window manager's frame around a client (_NET_FRAME_EXTENTS: left, right, top, bottom);
// none while it has set none.
std::optional<std::vector<long>> frame_extents(Display* display, unsigned long window);

// Every window of the process `pid` that a person may be shown (the console, the companion
// windows, the overlay), mapped or not: GTK's client leader and the tray icon's own window left
// out.
std::vector<unsigned long> app_windows(Display* display, pid_t pid);

// A window's WM_CLASS: the instance name and the class.
struct WindowClass {
  std::string instance;
  std::string name;
  friend bool operator==(const WindowClass&, const WindowClass&) = default;
};
std::optional<WindowClass> window_class(Display* display, unsigned long window);

// The widths and heights of the pictures a window offers as its icon (_NET_WM_ICON), in order.
std::vector<std::pair<long, long>> window_icon_sizes(Display* display, unsigned long window);

// The built program.
std::filesystem::path app_program();

}  // namespace tellune::testing
