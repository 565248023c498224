#pragma once

// The real backend: GTK 3 windows with WebKitGTK 4.1 web views, also used under Xvfb in tests.
// Web views that name the same data folder share one web-site data manager (the shell windows
// share the console's); each other folder, and each web view without one, gets its own.
// Application pages are served from the "tellune" scheme out of an AppPageSource.
//
// GTK is bound to the thread that creates the backend: that thread must call run(), and calls
// from other threads wait for the main thread to carry them out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "framework/app_icon.hpp"
#include "framework/app_pages.hpp"
#include "framework/backend.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _GObject GObject;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tellune::framework::gtk {

struct GtkBackendOptions {
  AppPageSource app_pages;
  // Sent with every application page.
  std::string content_security_policy;
  // Every window's icon; none leaves it to the window manager.
  AppIcon icon;
};

class GtkBackend : public Backend {
 public:
  // Initialises GTK on the calling thread, with the windows' class of app_icon.hpp; fails when
  // no display can be opened.
  static Result<std::unique_ptr<GtkBackend>> create(GtkBackendOptions options);
  ~GtkBackend() override;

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

  void start_web_processes(const std::filesystem::path& data_dir,
                           const std::optional<std::filesystem::path>& cache_dir) override;

  // A new reference to the web context for web views with this data folder (none: a fresh
  // in-memory one) and cache folder (none: inside the data folder); a folder's context lives
  // while a web view holds it, and keeps its cookies in the folder.
  WebKitWebContext* context_for(const std::optional<std::filesystem::path>& data_dir,
                                const std::optional<std::filesystem::path>& cache_dir);
  // The web view of `context` whose page process later window web views of the context join,
  // while it lives; null when there is none. `keep_window_view` names it: the first window web
  // view of the context, or the stand-in of start_web_processes until a window web view has
  // started its first load, when the view takes the stand-in's place and the stand-in goes.
  WebKitWebView* window_view_of(WebKitWebContext* context) const;
  void keep_window_view(WebKitWebContext* context, WebKitWebView* view);

  // Runs `task` on the main thread and waits for its result.
  template <typename F>
  auto on_main(F task) -> decltype(task()) {
    if (on_main_thread())
      return task();
    using R = decltype(task());
    std::optional<R> result;
    run_and_wait([&] { result.emplace(task()); });
    return std::move(*result);
  }

 private:
  struct Task;
  static int run_task(void* task);
  explicit GtkBackend(GtkBackendOptions options);
  Task* new_task(std::function<void()> run);
  static void free_task(void* task);
  void run_and_wait(const std::function<void()>& task);
  void serve_app_page(void* request);
  static void on_context_gone(void* self, GObject* gone);

  GtkBackendOptions options_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool quit_requested_ = false;
  // Weak references, dropped by `on_context_gone`.
  std::map<std::filesystem::path, WebKitWebContext*> contexts_;
  // Weak pointers, cleared by GObject when the view goes.
  std::map<WebKitWebContext*, void*> window_views_;
  // The stand-ins of start_web_processes, held (a reference each) until a window web view of
  // their context takes their place.
  std::map<WebKitWebContext*, WebKitWebView*> stand_ins_;
  std::mutex tasks_mutex_;
  std::set<Task*> tasks_;
};

}  // namespace tellune::framework::gtk
