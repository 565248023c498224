#pragma once

// Web views: the page inside a window (labelled like its window) and child web views placed at
// bounds inside a window (the native browser tabs). A Webview is a cheap handle; once its web
// view is gone every operation fails with "The web view {label} is closed.".

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/geometry.hpp"

namespace tellune::framework {

class Webview;
class Window;

namespace detail {
struct WebviewRecord;
}

enum class PageLoadPhase { kStarted, kFinished };

// Where a script runs: the page's own script world, or the application's isolated world, which
// shares the page's document but none of its script globals (JSON, Promise, prototypes, its
// own variables), so that a page cannot replace what the application's scripts rely on.
enum class ScriptWorld { kPage, kIsolated };

// Called on the main thread when a top-level page starts and finishes loading.
using PageLoadHandler =
    std::function<void(const Webview& webview, const std::string& url, PageLoadPhase phase)>;
// Called on the main thread before each top-level navigation; false cancels it.
using NavigationHandler = std::function<bool(const Webview& webview, const std::string& url)>;
// Called on the main thread when a page asks for a new window. The framework never opens one:
// the handler decides what else to do with the address (open it elsewhere, or nothing).
using NewWindowHandler = std::function<void(const Webview& webview, const std::string& url)>;
// Called on the main thread when the person presses a mouse button or a key, scrolls or touches
// inside the web view, in whichever frame of its page: input from the window system, which no
// script of a page can make. It comes before the page sees the input.
using PersonInputHandler = std::function<void(const Webview& webview)>;

// How to build a web view.
struct WebviewOptions {
  // Unique among all web views of the application.
  std::string label;
  // A remote address or an application page (app_page_url).
  std::string url;
  // Scripts run at document start in the top frame only, before the page's own scripts, on
  // every page load, in this order.
  std::vector<std::string> init_scripts;
  // The same, run in the isolated world (after the scripts above). There the bridge offers
  // `window.__TELLUNE_IPC__.invoke` (no `listen`), checked as the page's own calls are.
  std::vector<std::string> isolated_scripts;
  // Whether the page's own scripts get the bridge. A web view that shows whatever page anyone
  // sends it to (a native tab) goes without: its commands are then taken only from the
  // isolated world, where no script of the page runs.
  bool page_bridge = true;
  // Where cookies and stored data live. Web views with the same folder share one web-site data
  // manager, and its cookies last from one run to the next; without a folder the web view keeps
  // its data in memory only.
  std::optional<std::filesystem::path> data_dir;
  // Where the disk cache of the pages' resources lives, with `data_dir` only: what can be
  // fetched again belongs with the user's caches, not with the data. Without it the cache is
  // the `cache` folder inside `data_dir`.
  std::optional<std::filesystem::path> cache_dir;
  // A transparent page background (the window must be transparent too to see through).
  bool transparent = false;
  std::optional<Rgba> background;
  // Whether the web view takes the keyboard focus when it is built.
  bool focused = true;
  // Whether files dragged onto the web view raise the window's drag-and-drop events.
  bool drag_drop = true;
  PageLoadHandler on_page_load;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  PersonInputHandler on_person_input;
  // For child web views only: where the web view sits inside its window.
  LogicalBounds bounds;
};

class Webview {
 public:
  explicit Webview(std::shared_ptr<detail::WebviewRecord> record);

  const std::string& label() const;
  // The label of the window that holds this web view.
  const std::string& window_label() const;
  // True for a window's own web view, false for a child web view.
  bool is_window_webview() const;
  // The window that holds this web view, while it exists.
  std::optional<Window> window() const;

  // The address of the current top-level page (empty before the first load).
  Result<std::string> url() const;
  // Whether a page is on its way in: a script run now may land in the page being replaced.
  Result<bool> is_loading() const;
  // Whether the process that ran the page has ended (it crashed, was killed, or the engine ended
  // it) since the last load began: until a navigation or a reload starts the page anew, no
  // script runs in it and nothing is drawn.
  Result<bool> page_ended() const;
  Result<void> navigate(const std::string& url) const;
  Result<void> reload() const;
  // Runs a script in the top frame without waiting for it.
  Result<void> eval(const std::string& script, ScriptWorld world = ScriptWorld::kPage) const;
  // Runs a script in the top frame and calls `done` once, on the main thread, with the script's
  // completion value as JSON text ("null" for undefined), or an error when the script throws,
  // the web view goes away, or `timeout` passes first.
  void evaluate(const std::string& script, std::chrono::milliseconds timeout,
                std::function<void(Result<std::string>)> done,
                ScriptWorld world = ScriptWorld::kPage) const;

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> focus() const;
  // Closes and removes the web view; for a window's own web view this closes the window.
  Result<void> close() const;
  // Child web views only: moves and resizes the web view inside its window.
  Result<void> set_bounds(const LogicalBounds& bounds) const;
  Result<LogicalBounds> bounds() const;
  Result<void> set_background_color(Rgba color) const;

  friend bool operator==(const Webview& a, const Webview& b) { return a.record_ == b.record_; }

 private:
  std::shared_ptr<detail::WebviewRecord> record_;
};

}  // namespace tellune::framework
