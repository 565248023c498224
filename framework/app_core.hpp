#pragma once

// The framework's own records behind the App, Window and Webview handles. Not for application
// code.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/backend.hpp"
#include "framework/ipc.hpp"
#include "framework/permissions.hpp"
#include "framework/state.hpp"

namespace tellune::framework::detail {

struct AppCore;

struct WebviewRecord {
  std::string label;
  std::string window_label;
  bool is_window_webview = true;
  bool page_bridge = true;
  std::weak_ptr<AppCore> core;
  PageLoadHandler on_page_load;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  PersonInputHandler on_person_input;
  // A window's own web view belongs to its native window; a child's is kept here.
  NativeWebview* native = nullptr;
  std::unique_ptr<NativeWebview> child;
  std::atomic<bool> alive = true;
};

struct WindowRecord {
  std::string label;
  std::weak_ptr<AppCore> core;
  std::unique_ptr<NativeWindow> native;
  std::shared_ptr<WebviewRecord> webview;
  std::atomic<bool> alive = true;
  std::mutex handlers_mutex;
  std::vector<WindowEventHandler> handlers;
};

// Hands work to the main thread for threads that must not own the core: a reply made on a worker
// thread would otherwise hold the core while it posts, and if the application let go of it
// meanwhile, the core, with its windows, would be taken down on that worker. Windows go only on
// the main thread, which by then no longer runs its loop, so the worker would wait forever.
class MainThreadPost {
 public:
  explicit MainThreadPost(Backend& backend) : backend_(&backend) {}
  // Runs `task` on the main thread, at once when called there; drops it once the core is gone.
  void run(std::function<void()> task);
  // Called as the core goes: no task is handed over after it returns.
  void close();

 private:
  std::mutex mutex_;
  Backend* backend_;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  explicit AppCore(std::unique_ptr<Backend> native);
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  std::unique_ptr<Backend> backend;
  std::shared_ptr<MainThreadPost> main_post;
  std::string identifier;
  StateRegistry states;
  Permissions permissions;

  std::mutex handler_mutex;
  std::shared_ptr<const CommandHandler> handler;

  std::mutex registry_mutex;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<WebviewRecord>, std::less<>> webviews;

  // Whether a window or web view already bears `label` (registry_mutex held).
  bool label_taken(std::string_view label) const;
  // Builds the callbacks of a native web view for `record`.
  WebviewCallbacks webview_callbacks(const std::shared_ptr<WebviewRecord>& record);
  // The handling of a window's events for `record`.
  std::function<void(const WindowEvent&)> window_events(const std::shared_ptr<WindowRecord>& r);
  // Forgets a destroyed window with its web views.
  void forget_window(const std::string& label);
  void forget_webview(const std::string& label);
  void deliver_event(const std::shared_ptr<WebviewRecord>& record, const std::string& message);
};

// The error of an operation on a window or web view that no longer exists.
Error closed_window(std::string_view label);
Error closed_webview(std::string_view label);

}  // namespace tellune::framework::detail
