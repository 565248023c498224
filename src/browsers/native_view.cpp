#include "src/browsers/native_view.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "src/browsers/native_eval.hpp"
#include "src/browsers/native_tabs.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Reply = Result<json::value>;

constexpr char kTabClosed[] = "This native tab is closed.";

asio::awaitable<Reply> show(framework::App app, std::string id, framework::Webview webview,
                            std::optional<Bounds> bounds, std::optional<std::string> mount) {
  if (!bounds)
    co_return fail("Name the browser viewport.");
  std::optional<framework::Window> console = app.window("main");
  if (!console)
    co_return fail("Open the console before opening its browser.");
  Result<framework::PhysicalSize> inner = console->inner_size();
  if (!inner)
    co_return fail(inner.error());
  Result<double> scale = console->scale_factor();
  if (!scale)
    co_return fail(scale.error());
  if (!fits_console(*bounds, *inner, *scale))
    co_return fail("The browser viewport must fit inside the console.");
  if (!mount)
    co_return fail("Name the native renderer mount.");
  if (mount->size() > kMountLimit)
    co_return fail("Invalid native renderer mount.");

  const NativeBrowsers browsers = native_browsers_of(app);
  std::vector<std::string> unmounted;
  {
    auto table = browsers.table().lock();
    if (!table)
      co_return fail(table.error());
    for (auto& [other, tab] : (*table)->tabs) {
      if (other != id && tab.mount) {
        tab.mount.reset();
        unmounted.push_back(other);
      }
    }
    auto found = (*table)->tabs.find(id);
    if (found == (*table)->tabs.end())
      co_return fail(kTabClosed);
    found->second.mount = *mount;
  }
  for (const std::string& other : unmounted) {
    if (std::optional<framework::Webview> hidden = app.webview(other)) {
      if (Result<void> done = hidden->hide(); !done)
        co_return fail(done.error());
    }
  }
  const framework::LogicalBounds placed{{bounds->x, bounds->y}, {bounds->width, bounds->height}};
  if (Result<void> moved = webview.set_bounds(placed); !moved)
    co_return fail(moved.error());
  if (Result<void> shown = webview.show(); !shown)
    co_return fail(shown.error());
  // A hide or a console page load may have taken the mount while the tab was being shown.
  bool still_mounted = false;
  {
    auto table = browsers.table().lock();
    if (!table)
      co_return fail(table.error());
    auto found = (*table)->tabs.find(id);
    still_mounted = found != (*table)->tabs.end() && found->second.mount == *mount;
  }
  if (!still_mounted) {
    if (Result<void> hidden = webview.hide(); !hidden)
      co_return fail(hidden.error());
  }
  co_return json::value();
}

Reply hide(const framework::App& app, const std::string& id, const framework::Webview& webview,
           const std::optional<std::string>& mount) {
  {
    auto table = native_browsers_of(app).table().lock();
    if (!table)
      return fail(table.error());
    auto found = (*table)->tabs.find(id);
    if (found == (*table)->tabs.end())
      return fail(kTabClosed);
    NativeTab& tab = found->second;
    if (!tab.mount || !mount || *tab.mount != *mount)
      return json::value();
    tab.mount.reset();
  }
  if (Result<void> hidden = webview.hide(); !hidden)
    return fail(hidden.error());
  return json::value();
}

asio::awaitable<Reply> state(framework::App app, std::string id, framework::Webview webview) {
  Reply page = co_await eval_native_expression(native_browsers_of(app).limits(), webview,
                                               "({url:location.href,title:document.title})", false);
  if (!page)
    co_return page;
  Result<bool> held = co_await query_native_held(app, id, webview);
  if (!held)
    co_return fail(held.error());
  json::object answer;
  if (json::object* object = page->if_object())
    answer = std::move(*object);
  answer["held"] = *held;
  co_return answer;
}

// The actions by which the person takes the tab from the agent before moving it.
asio::awaitable<Reply> steer(framework::App app, std::string id, framework::Webview webview,
                             std::string action, std::optional<std::string> url) {
  if (Result<void> held = co_await set_native_held(app, id, true, webview); !held)
    co_return fail(held.error());
  Result<void> done;
  if (action == "reload") {
    done = webview.reload();
  } else if (action == "back" || action == "forward") {
    done = require_page(webview);
    if (done)
      done = webview.eval("history." + action + "()", framework::ScriptWorld::kIsolated);
  } else if (action == "navigate") {
    if (!url)
      co_return fail("Name the address.");
    done = navigate_native_tab(app, id, *url);
  }
  if (!done)
    co_return fail(done.error());
  co_return json::value();
}

// Steps 3 to 5 of every action: the tab's web view and its entry, marked used.
Result<std::optional<framework::Webview>> find_tab(const framework::App& app, const std::string& id,
                                                   bool hiding) {
  std::optional<framework::Webview> webview = app.webview(id);
  if (!webview) {
    if (hiding)
      return std::optional<framework::Webview>();
    return fail("This native browser tab is closed.");
  }
  const NativeBrowsers browsers = native_browsers_of(app);
  auto table = browsers.table().lock();
  if (!table)
    return fail(table.error());
  auto found = (*table)->tabs.find(id);
  if (found == (*table)->tabs.end())
    return fail("This native tab is not available on this computer.");
  if (!hiding)
    found->second.last_used = browsers.now();
  return webview;
}

}  // namespace

bool fits_console(const Bounds& bounds, framework::PhysicalSize inner, double scale) {
  if (!std::isfinite(bounds.x) || !std::isfinite(bounds.y) || !std::isfinite(bounds.width) ||
      !std::isfinite(bounds.height))
    return false;
  if (bounds.x < 0 || bounds.y < 0 || bounds.width < 1 || bounds.height < 1)
    return false;
  return bounds.x + bounds.width <= inner.width / scale + 1 &&
         bounds.y + bounds.height <= inner.height / scale + 1;
}

asio::awaitable<Reply> native_browser_view(framework::App app, framework::Webview caller,
                                           std::string id, std::string action,
                                           std::optional<Bounds> bounds,
                                           std::optional<std::string> url,
                                           std::optional<std::string> mount) {
  if (caller.label() != "main")
    co_return fail("Only the console may show a native browser tab.");
  const NativeBrowsers browsers = native_browsers_of(app);
  std::optional<async::AsyncMutex::Guard> viewing;
  if (action == "show" || action == "hide")
    viewing.emplace(co_await browsers.view_lock().lock());
  Result<std::optional<framework::Webview>> found = find_tab(app, id, action == "hide");
  if (!found)
    co_return fail(found.error());
  if (!*found)
    co_return json::value();
  framework::Webview webview = std::move(**found);

  if (action == "show")
    co_return co_await show(app, id, webview, bounds, std::move(mount));
  if (action == "hide")
    co_return hide(app, id, webview, mount);
  if (action == "close") {
    {
      auto table = browsers.table().lock();
      if (!table)
        co_return fail(table.error());
      forget_native_tab(**table, id);
    }
    if (Result<void> closed = discard_native_tab(app, id); !closed)
      co_return fail(closed.error());
    co_return json::value();
  }
  if (action == "state")
    co_return co_await state(app, id, webview);
  if (action == "reload" || action == "back" || action == "forward" || action == "navigate")
    co_return co_await steer(app, id, webview, action, std::move(url));
  if (action == "take_over" || action == "give_back") {
    if (Result<void> set = co_await set_native_held(app, id, action == "take_over", webview); !set)
      co_return fail(set.error());
    co_return json::value();
  }
  co_return fail("Unknown native browser control.");
}

Result<void> native_browser_input(const framework::App& app, const framework::Webview& caller) {
  auto table = native_browsers_of(app).table().lock();
  if (!table)
    return fail(table.error());
  auto found = (*table)->tabs.find(caller.label());
  if (found == (*table)->tabs.end())
    return fail("This native browser is closed.");
  found->second.held->store(true);
  return {};
}

}  // namespace tellune::browsers
