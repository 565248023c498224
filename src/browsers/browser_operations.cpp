#include "src/browsers/browser_operations.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async/race.hpp"
#include "base/url/url.hpp"
#include "src/app/link_state.hpp"
#include "src/browsers/call_args.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/browsers/native_operations.hpp"
#include "src/browsers/native_tabs.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;

namespace {

using Reply = Result<boost::json::value>;

constexpr char kNotAllowed[] = "This browser operation is not allowed.";

// The DevTools methods an agent may send to a local browser; nothing else passes.
constexpr std::array<std::string_view, 14> kLocalMethods = {
    "Runtime.evaluate",
    "Input.dispatchMouseEvent",
    "Input.dispatchKeyEvent",
    "Input.insertText",
    "Page.navigate",
    "Page.getNavigationHistory",
    "Page.navigateToHistoryEntry",
    "Page.reload",
    "Page.addScriptToEvaluateOnNewDocument",
    "Page.captureScreenshot",
    "Emulation.setDeviceMetricsOverride",
    "Emulation.setTimezoneOverride",
    "Emulation.setUserAgentOverride",
    "Emulation.setLocaleOverride",
};

bool serves_native(const boost::json::object& args) {
  return text_member(args, "engine") == "native" ||
         text_member(args, "id").value_or("").starts_with(kNativeIdPrefix);
}

// A local page may only go to web addresses or the blank page: a file:// page would let an
// agent read this computer's files, which only a folder grant may allow.
bool allowed_navigation(const boost::json::value& params) {
  const boost::json::object* object = params.if_object();
  const std::optional<std::string_view> address =
      object ? text_member(*object, "url") : std::nullopt;
  if (!address)
    return false;
  if (*address == "about:blank")
    return true;
  const Result<url::Url> url = url::Url::parse(*address);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

asio::awaitable<Reply> close_local(framework::App app, std::string id) {
  std::unique_ptr<LocalBrowser> browser;
  {
    Browsers::Locked registry = co_await browsers_of(app).lock();
    if (auto found = registry->entries.find(id); found != registry->entries.end()) {
      browser = std::move(found->second);
      registry->entries.erase(found);
    }
  }
  if (!browser)
    co_return boost::json::object();
  Result<void> shut = co_await shut_down_local_browser(app, *browser);
  if (!shut)
    co_return fail(shut.error());
  co_return boost::json::object();
}

asio::awaitable<Reply> command_local(framework::App app, std::string id, boost::json::object args) {
  const std::optional<std::string_view> method = text_member(args, "method");
  if (!method)
    co_return fail("Name a browser operation.");
  if (std::ranges::find(kLocalMethods, *method) == kLocalMethods.end())
    co_return fail(kNotAllowed);
  const boost::json::value* given = args.if_contains("params");
  boost::json::value params = given ? *given : boost::json::object();
  if (*method == "Page.navigate" && !allowed_navigation(params))
    co_return fail(kNotAllowed);

  const Browsers browsers = browsers_of(app);
  std::shared_ptr<DevToolsConnection> connection;
  {
    Browsers::Locked registry = co_await browsers.lock();
    auto found = registry->entries.find(id);
    if (found == registry->entries.end())
      co_return fail("This browse has ended.");
    connection = found->second->connection();
    if (!connection)
      co_return fail("The local browser has no connection.");
  }
  auto sending = connection->send_command(*method, std::move(params));
  auto outcome =
      co_await async::race(std::move(sending), app::sleep_on_timer(browsers.limits().command));
  if (outcome.index() == 1)
    co_return fail("The local browser timed out.");
  Result<boost::json::object> answer = std::move(std::get<0>(outcome));
  if (!answer)
    co_return fail(answer.error());
  co_return std::move(*answer);
}

asio::awaitable<Reply> serve_local(framework::App app, std::string op, boost::json::object args) {
  if (op == "browser.open") {
    Result<boost::json::object> opened = co_await launch_local_browser(app);
    if (!opened)
      co_return fail(opened.error());
    co_return std::move(*opened);
  }
  const std::optional<std::string_view> id = text_member(args, "id");
  if (!id)
    co_return fail("Name this browse's window.");
  if (op == "browser.close")
    co_return co_await close_local(app, std::string(*id));
  if (op == "browser.command")
    co_return co_await command_local(app, std::string(*id), std::move(args));
  co_return fail("Unknown local browser operation.");
}

}  // namespace

asio::awaitable<Reply> handle_browser_action(framework::App app, std::string op,
                                             boost::json::object args) {
  if (serves_native(args))
    co_return co_await serve_native(std::move(app), std::move(op), std::move(args));
  co_return co_await serve_local(std::move(app), std::move(op), std::move(args));
}

asio::awaitable<void> close_all_browsers(framework::App app) {
  close_all_native_tabs(app);
  co_await close_all_local_browsers(std::move(app));
}

}  // namespace tellune::browsers
