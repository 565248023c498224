#include "tests/support/app_process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "tests/support/build_tree.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/x_screen.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;

std::optional<unsigned long> window_pid(Display* display, Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::optional<unsigned long> pid;
  if (count == 1 && format == 32)
    pid = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return pid;
}

// The console's title is "Tellune", or "host — Tellune" on another server's page. The tray
// icon's own window, made where no tray host takes the icon over D-Bus, bears the tooltip
// "Tellune" too, but as an instance of "tray", not of the program.
bool is_console(Display* display, Window window) {
  char* name = nullptr;
  bool console = XFetchName(display, window, &name) != 0 && name != nullptr &&
                 std::string_view(name).ends_with("Tellune");
  if (name != nullptr)
    XFree(name);
  XClassHint hint{};
  if (!console || XGetClassHint(display, window, &hint) == 0)
    return false;
  console = hint.res_name != nullptr && std::string_view(hint.res_name) == "tellune";
  XFree(hint.res_name);
  XFree(hint.res_class);
  return console;
}

// The first window below `under` (a window manager puts clients inside frames of its own) for
// which `wanted` holds.
std::optional<unsigned long> find_in_tree(Display* display, Window under,
                                          const std::function<bool(Window)>& wanted) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count))
    return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i)
    found = wanted(children[i]) ? children[i] : find_in_tree(display, children[i], wanted);
  if (children != nullptr)
    XFree(children);
  return found;
}

// Every window below `under` for which `wanted` holds, a window before those inside it.
void collect_in_tree(Display* display, Window under, const std::function<bool(Window)>& wanted,
                     std::vector<unsigned long>& found) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count))
    return;
  for (unsigned int i = 0; i < count; ++i) {
    if (wanted(children[i]))
      found.push_back(children[i]);
    collect_in_tree(display, children[i], wanted, found);
  }
  if (children != nullptr)
    XFree(children);
}

// The program's windows come and go while the test looks at them (companion windows are made
// and dropped at start): asking about one that has just gone is no reason to end the test.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

std::string test_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0')
    throw std::runtime_error("the test runs without a session bus");
  return address;
}

// Sends the client message `type` about `window` to `target`, with `first` and the current
// time as its data, the form in which window managers read their requests.
void send_client_message(Display* display, unsigned long target, long mask, unsigned long window,
                         const char* type, long first) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, target, False, mask, &event);
  XFlush(display);
}

}  // namespace

std::filesystem::path app_program() {
  return built_file("src/tellune");
}

AppDesk::AppDesk(std::optional<std::filesystem::path> bus_service_dir) {
  bus_.emplace(std::move(bus_service_dir));
  bus_address_ = bus_->address();
  open();
}

AppDesk::AppDesk(TestBus) : bus_address_(test_bus_address()) {
  open();
}

void AppDesk::save_settings(const boost::json::object& settings) const {
  std::filesystem::create_directories(config_dir());
  std::ofstream(settings_file()) << boost::json::serialize(settings);
}

void AppDesk::open() {
  if (!xvfb_.ok())
    throw std::runtime_error("Xvfb did not start");
  display_ = XOpenDisplay(xvfb_.name().c_str());
  if (!display_)
    throw std::runtime_error("cannot open the test display");
  XSetErrorHandler(ignore_x_errors);
  std::filesystem::create_directories(home() / "run");
  std::filesystem::create_directories(home() / "program-data");
  chmod((home() / "run").c_str(), 0700);
}

AppDesk::~AppDesk() {
  if (display_)
    XCloseDisplay(display_);
}

std::map<std::string, std::optional<std::string>, std::less<>> AppDesk::environment(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::optional<std::string>, std::less<>> env = {
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", (home() / "config").string()},
      {"XDG_DATA_HOME", (home() / "data").string()},
      {"XDG_CACHE_HOME", (home() / "cache").string()},
      {"XDG_RUNTIME_DIR", (home() / "run").string()},
      {"TELLUNE_TEST_PROGRAM_DATA_DIR", (home() / "program-data").string()},
      {"DISPLAY", display_name()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      // What WebKitGTK needs as root under Xvfb; the program itself never sets these.
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"TELLUNE_TEST_DEFAULT_SERVER", std::nullopt},
  };
  for (const auto& [name, value] : extra)
    env[name] = value;
  return env;
}

namespace {

platform::Child start_app(const AppDesk& desk, std::vector<std::string> args,
                          const std::map<std::string, std::string>& env,
                          platform::Containment held_by) {
  platform::Command command;
  command.program = app_program().string();
  command.args = std::move(args);
  command.env = desk.environment(env);
  command.containment = held_by;
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::pipe();
  return start_program("tellune", std::move(command));
}

}  // namespace

AppProcess::AppProcess(const AppDesk& desk, std::vector<std::string> args,
                       const std::map<std::string, std::string>& env, platform::Containment held_by)
    : child_(start_app(desk, std::move(args), env, held_by)),
      err_(child_.take_stderr()),
      err_lines_(err_.get()) {}

std::optional<std::string> AppProcess::next_error_line(std::chrono::milliseconds timeout) {
  return err_lines_.next(timeout);
}

std::optional<platform::ExitStatus> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto status = child_.wait_for(timeout);
  return status ? *status : std::nullopt;
}

bool AppProcess::running() {
  auto status = child_.wait_for(0ms);
  return status && !*status;
}

std::optional<unsigned long> find_app_window(Display* display, pid_t pid) {
  return find_in_tree(display, DefaultRootWindow(display), [&](Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) &&
           attributes.width > kClientLeaderSize && !attributes.override_redirect &&
           window_pid(display, window) == static_cast<unsigned long>(pid) &&
           is_console(display, window);
  });
}

std::optional<unsigned long> wait_app_window(Display* display, pid_t pid,
                                             std::chrono::milliseconds timeout) {
  std::optional<unsigned long> window;
  wait_until([&] { return (window = find_app_window(display, pid)).has_value(); }, timeout);
  return window;
}

bool window_viewable(Display* display, unsigned long window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

bool wait_viewable(Display* display, unsigned long window, bool viewable,
                   std::chrono::milliseconds timeout) {
  return wait_until([&] { return window_viewable(display, window) == viewable; }, timeout);
}

void request_close(Display* display, unsigned long window) {
  const auto delete_window = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  send_client_message(display, window, NoEventMask, window, "WM_PROTOCOLS", delete_window);
}

void move_window(Display* display, unsigned long window, int x, int y) {
  XMoveWindow(display, window, x, y);
  XFlush(display);
}

namespace {

// A property of `type` as a list of 32-bit items; none when the window has none.
std::optional<std::vector<long>> long_property(Display* display, Window window, const char* name,
                                               Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type,
                         &actual, &format, &count, &after, &data) != Success ||
      data == nullptr)
    return std::nullopt;
  std::optional<std::vector<long>> items;
  if (format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);
    items.emplace(values, values + count);
  }
  XFree(data);
  return items;
}

std::string utf8_name(Display* display, Window window) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 256,
                         False, XInternAtom(display, "UTF8_STRING", False), &actual, &format,
                         &count, &after, &data) != Success ||
      data == nullptr)
    return {};
  std::string name(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return name;
}

}  // namespace

std::optional<unsigned long> wait_titled_window(Display* display, pid_t pid, std::string_view title,
                                                std::chrono::milliseconds timeout) {
  std::optional<unsigned long> window;
  wait_until(
      [&] {
        window = find_in_tree(display, DefaultRootWindow(display), [&](Window candidate) {
          return window_pid(display, candidate) == static_cast<unsigned long>(pid) &&
                 utf8_name(display, candidate) == title;
        });
        return window.has_value();
      },
      timeout);
  return window;
}

std::vector<unsigned long> titled_windows(Display* display, pid_t pid, std::string_view title) {
  std::vector<unsigned long> found;
  collect_in_tree(
      display, DefaultRootWindow(display),
      [&](Window candidate) {
        return window_pid(display, candidate) == static_cast<unsigned long>(pid) &&
               utf8_name(display, candidate) == title;
      },
      found);
  return found;
}

std::optional<unsigned long> active_window(Display* display) {
  const std::optional<std::vector<long>> active =
      long_property(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || active->empty() || active->front() == 0)
    return std::nullopt;
  return static_cast<unsigned long>(active->front());
}

void activate_window(Display* display, unsigned long window) {
  constexpr long kFromPager = 2;  // a window manager always obeys a pager
  send_client_message(display, DefaultRootWindow(display),
                      SubstructureRedirectMask | SubstructureNotifyMask, window,
                      "_NET_ACTIVE_WINDOW", kFromPager);
}

void iconify_window(Display* display, unsigned long window) {
  XIconifyWindow(display, window, DefaultScreen(display));
  XFlush(display);
}

ScreenRect screen_rect(Display* display, unsigned long window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes))
    return {};
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

std::vector<std::string> net_wm_state(Display* display, unsigned long window) {
  return atom_names(display, window, "_NET_WM_STATE");
}

std::vector<std::string> net_wm_allowed_actions(Display* display, unsigned long window) {
  return atom_names(display, window, "_NET_WM_ALLOWED_ACTIONS");
}

std::vector<std::string> atom_names(Display* display, unsigned long window, const char* property) {
  std::vector<std::string> names;
  for (const long atom :
       long_property(display, window, property, XA_ATOM).value_or(std::vector<long>{})) {
    if (char* name = XGetAtomName(display, static_cast<Atom>(atom))) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

std::vector<unsigned long> app_windows(Display* display, pid_t pid) {
  std::vector<unsigned long> found;
  collect_in_tree(
      display, DefaultRootWindow(display),
      [&](Window window) {
        XWindowAttributes attributes;
        const std::optional<WindowClass> named = window_class(display, window);
        return XGetWindowAttributes(display, window, &attributes) &&
               attributes.width > kClientLeaderSize && !attributes.override_redirect &&
               window_pid(display, window) == static_cast<unsigned long>(pid) && named &&
               named->instance != "tray";
      },
      found);
  return found;
}

std::optional<WindowClass> window_class(Display* display, unsigned long window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0)
    return std::nullopt;
  WindowClass named{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  XFree(hint.res_name);
  XFree(hint.res_class);
  return named;
}

std::vector<std::pair<long, long>> window_icon_sizes(Display* display, unsigned long window) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Up to 16 MiB of pictures: width, height, then width × height pixels, picture after picture.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 4 << 20,
                         False, XA_CARDINAL, &actual, &format, &count, &after, &data) != Success ||
      data == nullptr)
    return {};
  std::vector<std::pair<long, long>> sizes;
  const auto* values = reinterpret_cast<const long*>(data);
  for (unsigned long at = 0; format == 32 && at + 2 <= count;) {
    const long width = values[at];
    const long height = values[at + 1];
    if (width <= 0 || height <= 0)
      break;
    sizes.emplace_back(width, height);
    at += 2 + static_cast<unsigned long>(width * height);
  }
  XFree(data);
  return sizes;
}

std::optional<std::vector<long>> frame_extents(Display* display, unsigned long window) {
  return long_property(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
}

}  // namespace tellune::testing
