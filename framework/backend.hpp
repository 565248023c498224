#pragma once

// The seam between the framework and a window system. The framework keeps the registry of
// windows and web views, the permission checks and the IPC bridge; a backend only draws windows
// and runs pages. Two backends exist: gtk/ (GTK 3 and WebKitGTK) and headless/ (inspectable
// records). Whoever creates the App chooses one; application code never sees which.
//
// Every method of the native objects may be called from any thread; a backend whose toolkit is
// bound to one thread carries the call out on its main thread. Callbacks into the framework are
// always made on the main thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/geometry.hpp"
#include "framework/window.hpp"

namespace tellune::framework {

// Answers one IPC message. Called once, on the main thread, with the reply object text:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
using ReplySink = std::function<void(std::string reply)>;

// What a native web view reports to the framework.
struct WebviewCallbacks {
  std::function<void(const std::string& url, PageLoadPhase phase)> page_load;
  std::function<bool(const std::string& url)> navigation;
  std::function<void(const std::string& url)> new_window;
  // The person's own input inside the web view (see PersonInputHandler).
  std::function<void()> person_input;
  // A message of the IPC bridge: the address of the top-level page whose document sent it, the
  // script world of the bridge that sent it, the message text as that bridge sent it, and where
  // the reply goes.
  std::function<void(const std::string& page_url, ScriptWorld world, std::string_view message,
                     ReplySink reply)>
      ipc;
};

class NativeWebview {
 public:
  virtual ~NativeWebview() = default;
  virtual Result<std::string> url() = 0;
  virtual Result<bool> is_loading() = 0;
  virtual Result<bool> page_ended() = 0;
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> reload() = 0;
  virtual Result<void> eval(const std::string& script, ScriptWorld world) = 0;
  // Calls `done` at most once, on the main thread, with the completion value as JSON text.
  virtual void evaluate(const std::string& script, ScriptWorld world,
                        std::function<void(Result<std::string>)> done) = 0;
  // Hands an event message ({"event":...,"payload":...}) to the page's bridge.
  virtual Result<void> deliver_event(const std::string& message) = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> focus() = 0;
  virtual Result<void> close() = 0;
  virtual Result<void> set_bounds(const LogicalBounds& bounds) = 0;
  virtual Result<LogicalBounds> bounds() = 0;
  virtual Result<void> set_background_color(Rgba color) = 0;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual NativeWebview& webview() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<void> set_title(const std::string& title) = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> focus() = 0;
  // Leaves the minimised state; nothing happens to a window that is not minimised.
  virtual Result<void> unminimize() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  // Raises CloseRequested through the window callback; destroys the window unless prevented.
  virtual Result<void> close() = 0;
  virtual Result<void> destroy() = 0;
  virtual Result<void> set_size(LogicalSize size) = 0;
  virtual Result<void> set_min_size(std::optional<LogicalSize> size) = 0;
  virtual Result<void> set_position(LogicalPosition position) = 0;
  virtual Result<void> center() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<Theme> theme() = 0;
  virtual Result<void> set_theme(std::optional<Theme> theme) = 0;
  virtual Result<void> set_background_color(Rgba color) = 0;
  virtual Result<void> set_effect(std::optional<BackdropEffect> effect) = 0;
  virtual Result<void> set_always_on_top(bool on_top) = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<void> set_maximized(bool maximized) = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual Result<void> set_ignore_cursor(bool ignore) = 0;
  virtual Result<void> set_drawn_parts(const std::vector<LogicalBounds>& parts) = 0;
  virtual Result<bool> shows_through() = 0;
  virtual Result<void> set_badge_count(std::optional<std::uint32_t> count) = 0;
  virtual Result<std::unique_ptr<NativeWebview>> add_child_webview(const WebviewOptions& options,
                                                                   WebviewCallbacks callbacks) = 0;
};

// The pieces of the framework that are not windows (menus, tray, dialogs, shortcuts,
// notifications) attach to a backend through interfaces of their own, reached from
// Backend::extension().
class BackendExtension {
 public:
  virtual ~BackendExtension() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Builds a window and its own web view. `window_events` receives every window event,
  // Destroyed last.
  virtual Result<std::unique_ptr<NativeWindow>> create_window(
      const WindowOptions& options, std::function<void(const WindowEvent&)> window_events,
      WebviewCallbacks webview_callbacks) = 0;

  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // The monitor whose area holds `point`, none when no monitor does.
  virtual Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point) = 0;
  // Where the mouse pointer is, in physical screen coordinates.
  virtual Result<PhysicalPosition> cursor_position() = 0;

  // Runs `task` on the main thread, after the current callback; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed.
  virtual void post_delayed(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Runs the event loop on the calling thread (which becomes the main thread) until quit;
  // answers the exit code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;

  // Starts the processes that the pages of web views with these folders run in, ahead of the
  // first such web view, so that its first load need not wait for them. A backend whose pages
  // need no process of their own does nothing.
  virtual void start_web_processes(const std::filesystem::path& data_dir,
                                   const std::optional<std::filesystem::path>& cache_dir) {
    (void)data_dir;
    (void)cache_dir;
  }

  // The extension of the given name (for example "tray"), or null where the backend has none.
  virtual BackendExtension* extension(std::string_view name) {
    (void)name;
    return nullptr;
  }
};

}  // namespace tellune::framework
