#pragma once

// A backend without a window system, for tests and tellune-dev. It keeps every window, web
// view, navigation, script and event as an inspectable record, and lets a test act as a page
// (load an address, call a command through the real bridge checks, answer scripts) and as the
// window system (focus, close requests, drag and drop, monitors).
//
// Its main thread is the thread that created it, or the one inside run(). Work posted from
// other threads waits in a queue that run(), pump() and the page actions drain.

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"

namespace tellune::framework::headless {

struct WindowRecord {
  std::string label;
  WindowOptions options;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool destroyed = false;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;
  std::optional<Theme> theme;
  std::optional<Rgba> background;
  std::optional<BackdropEffect> effect;
  bool always_on_top = false;
  bool ignore_cursor = false;
  bool maximized = false;
  bool fullscreen = false;
  std::optional<std::uint32_t> badge_count;
  // Empty while the whole window is drawn.
  std::vector<LogicalBounds> drawn_parts;
};

struct WebviewRecord {
  std::string label;
  std::string window_label;
  bool is_window_webview = true;
  std::string url;
  std::vector<std::string> init_scripts;
  std::vector<std::string> isolated_scripts;
  std::optional<std::filesystem::path> data_dir;
  std::optional<Rgba> background;
  bool visible = true;
  bool closed = false;
  LogicalBounds bounds;
};

struct NavigationRecord {
  std::string label;
  std::string url;
  // False when the navigation handler cancelled it.
  bool allowed = true;
};

struct EvalRecord {
  std::string label;
  std::string script;
  ScriptWorld world = ScriptWorld::kPage;
};

struct EventRecord {
  std::string label;
  std::string event;
  boost::json::value payload;
};

// Answers a script run in a web view: the completion value as JSON text, an error, or none for
// a page that never answers.
using EvalResponder = std::function<std::optional<Result<std::string>>(const std::string& label,
                                                                       const std::string& script)>;

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // Backend
  Result<std::unique_ptr<NativeWindow>> create_window(
      const WindowOptions& options, std::function<void(const WindowEvent&)> window_events,
      WebviewCallbacks webview_callbacks) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point) override;
  Result<PhysicalPosition> cursor_position() override;
  void post(std::function<void()> task) override;
  void post_delayed(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool on_main_thread() const override;
  int run() override;
  void quit(int code) override;

  // Records.
  std::optional<WindowRecord> window(const std::string& label) const;
  std::optional<WebviewRecord> webview(const std::string& label) const;
  std::vector<NavigationRecord> navigations() const;
  std::vector<EvalRecord> evals() const;
  std::vector<EventRecord> events() const;
  std::optional<int> exit_code() const;

  // The window system.
  void set_primary_monitor(std::optional<Monitor> monitor);
  // Monitors besides the primary one.
  void set_other_monitors(std::vector<Monitor> monitors);
  void set_cursor_position(PhysicalPosition position);
  void set_eval_responder(EvalResponder responder);
  // Raises a window event as the window system would (a close request that no handler prevents
  // destroys the window).
  void raise(const std::string& label, const WindowEvent& event);
  // The person minimises the window.
  void minimize(const std::string& label);

  // Acting as a page. Each runs on the main thread.
  // A navigation started by the page (a link): the navigation handler decides, then the page
  // loads. Answers whether the page was loaded.
  bool load(const std::string& label, const std::string& url);
  // A page asking for a new window.
  void open_new_window(const std::string& label, const std::string& url);
  // The person presses a key or a mouse button inside the web view.
  void person_input(const std::string& label);
  // Calls a command from the top frame of the web view's current page, through the bridge of
  // `world`, and waits, draining the queue, for the reply: the value, or the rejection text as
  // the error (of kind kTimeout when no reply came within `timeout`).
  Result<boost::json::value> invoke(const std::string& label, const std::string& name,
                                    const boost::json::value& args,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    ScriptWorld world = ScriptWorld::kPage);

  // Runs queued work and due timers until `done` holds or `timeout` passes; answers `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs the work queued so far and timers already due.
  void pump();

 private:
  class Window;
  class View;
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::function<void()> task;
  };
  struct ViewEntry {
    WebviewRecord record;
    WebviewCallbacks callbacks;
  };
  struct WindowEntry {
    WindowRecord record;
    std::function<void(const WindowEvent&)> events;
  };

  // The callbacks of an open web view; none for one that is closed or unknown.
  WebviewCallbacks callbacks_of(const std::string& label) const;
  // Runs on the main thread: at once there, queued elsewhere.
  void on_main(std::function<void()> task);
  // Takes the next runnable task, waiting until `deadline` at most.
  std::function<void()> next_task(std::chrono::steady_clock::time_point deadline);
  void destroy_window(const std::string& label);
  // With `report_later` the page is in at once but its load is reported from the event loop.
  void navigate(const std::string& label, const std::string& url, bool report_later = false);
  void evaluate(const std::string& label, const std::string& script, ScriptWorld world,
                std::function<void(Result<std::string>)> done);
  void deliver(const std::string& label, const std::string& message);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread::id main_thread_;
  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;
  std::optional<int> exit_code_;
  std::optional<Monitor> monitor_;
  std::vector<Monitor> other_monitors_;
  PhysicalPosition cursor_;
  EvalResponder responder_;
  std::map<std::string, WindowEntry, std::less<>> windows_;
  std::map<std::string, ViewEntry, std::less<>> views_;
  std::vector<NavigationRecord> navigations_;
  std::vector<EvalRecord> evals_;
  std::vector<EventRecord> events_;
};

}  // namespace tellune::framework::headless
