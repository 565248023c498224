#include "src/browsers/native_operations.hpp"

#include <boost/json/serialize.hpp>
#include <optional>
#include <utility>

#include "base/uuid.hpp"
#include "src/browsers/call_args.hpp"
#include "src/browsers/native_eval.hpp"
#include "src/browsers/native_open.hpp"
#include "src/browsers/native_tabs.hpp"
#include "src/browsers/report.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Reply = Result<json::value>;

constexpr char kHeld[] = "The person holds this browser. Wait for hand-back.";

asio::awaitable<Reply> release(framework::App app, json::object args) {
  const std::optional<std::string_view> id = text_member(args, "id");
  if (!id)
    co_return fail("Name the browser tab.");
  const std::optional<std::string_view> lease = text_member(args, "lease");
  if (!lease)
    co_return fail("Name the browser lease.");
  const NativeBrowsers browsers = native_browsers_of(app);
  bool removed = false;
  {
    auto table = browsers.table().lock();
    if (!table)
      co_return fail(table.error());
    auto found = (*table)->tabs.find(*id);
    if (found == (*table)->tabs.end() || !found->second.lease)
      co_return json::object();
    NativeTab& tab = found->second;
    if (*tab.lease != *lease)
      co_return fail("This browser lease has ended.");
    const json::value* close = args.if_contains("close");
    removed = (close && *close == json::value(true)) || !tab.scope || !app.webview(*id);
    if (removed) {
      (*table)->tabs.erase(found);
    } else {
      tab.lease.reset();
      tab.last_used = browsers.now();
    }
  }
  if (removed) {
    if (Result<void> closed = discard_native_tab(app, *id); !closed)
      co_return fail(closed.error());
  }
  co_return json::object();
}

asio::awaitable<Reply> control(framework::App app, std::string id, framework::Webview webview,
                               const json::object& args) {
  if (const json::value* held = args.if_contains("held"); held && held->is_bool()) {
    if (Result<void> set = co_await set_native_held(app, id, held->get_bool(), webview); !set)
      co_return fail(set.error());
  }
  Result<bool> held = co_await query_native_held(app, id, webview);
  if (!held)
    co_return fail(held.error());
  co_return json::object{{"held", *held}};
}

// The person's hold stops the commands that move the page.
asio::awaitable<Result<void>> refuse_if_held(const framework::App& app, const std::string& id,
                                             const framework::Webview& webview) {
  Result<bool> held = co_await query_native_held(app, id, webview);
  if (!held)
    co_return fail(held.error());
  if (*held)
    co_return fail(kHeld);
  co_return Result<void>{};
}

asio::awaitable<Reply> navigate(framework::App app, std::string id, framework::Webview webview,
                                const json::value& params) {
  Result<std::string> current = webview.url();
  if (!current)
    co_return fail(current.error());
  if (*current != "about:blank") {
    if (Result<void> free = co_await refuse_if_held(app, id, webview); !free)
      co_return fail(free.error());
  }
  const json::object* object = params.if_object();
  const std::optional<std::string_view> address =
      object ? text_member(*object, "url") : std::nullopt;
  if (!address)
    co_return fail("Name the address.");
  if (Result<void> sent = navigate_native_tab(app, id, *address); !sent)
    co_return fail(sent.error());
  Result<Uuid> loader = Uuid::new_v4();
  if (!loader)
    co_return fail(loader.error());
  co_return json::object{{"loaderId", loader->to_string()}};
}

asio::awaitable<Reply> history(framework::App app, std::string id, framework::Webview webview,
                               const json::value& params) {
  if (Result<void> free = co_await refuse_if_held(app, id, webview); !free)
    co_return fail(free.error());
  const json::object* object = params.if_object();
  const json::value* offset = object ? object->if_contains("offset") : nullptr;
  if (!offset || !(offset->is_int64() || offset->is_uint64()))
    co_return fail("Name the history direction.");
  const json::value one(1);
  const json::value minus_one(-1);
  if (*offset != one && *offset != minus_one)
    co_return fail("Invalid history direction.");
  if (Result<void> alive = require_page(webview); !alive)
    co_return fail(alive.error());
  if (Result<void> moved = webview.eval("history.go(" + json::serialize(*offset) + ")",
                                        framework::ScriptWorld::kIsolated);
      !moved)
    co_return fail(moved.error());
  co_return json::object();
}

asio::awaitable<Reply> evaluate(framework::App app, std::string id, framework::Webview webview,
                                const json::object& args, const json::value& params) {
  const json::object* object = params.if_object();
  const std::optional<std::string_view> expression =
      object ? text_member(*object, "expression") : std::nullopt;
  if (!expression)
    co_return fail("Name the expression.");
  const json::value* as_action = args.if_contains("native_action");
  Reply value;
  if (as_action && *as_action == json::value(true))
    value = co_await eval_native_action(app, id, webview, std::string(*expression));
  else
    value = co_await eval_native_expression(native_browsers_of(app).limits(), webview,
                                            std::string(*expression), false);
  if (!value)
    co_return fail(value.error());
  co_return json::object{{"result", json::object{{"value", std::move(*value)}}}};
}

asio::awaitable<Reply> command(framework::App app, std::string id, framework::Webview webview,
                               const json::object& args) {
  const std::optional<std::string_view> method = text_member(args, "method");
  if (!method)
    co_return fail("Name a browser operation.");
  const json::value* given = args.if_contains("params");
  const json::value params = given ? *given : json::value(json::object());
  if (*method == "Page.reload") {
    if (Result<void> free = co_await refuse_if_held(app, id, webview); !free)
      co_return fail(free.error());
    if (Result<void> reloaded = webview.reload(); !reloaded)
      co_return fail(reloaded.error());
    co_return json::object();
  }
  if (*method == "Page.navigate")
    co_return co_await navigate(app, id, webview, params);
  if (*method == "Native.history")
    co_return co_await history(app, id, webview, params);
  if (*method == "Runtime.evaluate")
    co_return co_await evaluate(app, id, webview, args, params);
  if (*method == "Input.insertText" || *method == "Input.dispatchKeyEvent" ||
      *method == "Input.dispatchMouseEvent") {
    const std::string script = "window.__morvikNative.command(" +
                               json::serialize(json::value(*method)) + ", " +
                               json::serialize(params) + ")";
    Reply done = co_await eval_native_action(app, id, webview, script);
    if (!done)
      co_return fail(done.error());
    co_return json::object();
  }
  if (*method == "Page.captureScreenshot")
    co_return fail(
        "Native DOM browsing does not provide screenshots. Use the Chromium browser for vision "
        "tasks.");
  co_return fail("This native browser operation is not supported.");
}

}  // namespace

asio::awaitable<Reply> serve_native(framework::App app, std::string op, json::object args) {
  if (op == "browser.open") {
    Result<json::object> opened = co_await open_native_tab(app, std::move(args));
    if (!opened)
      co_return fail(opened.error());
    co_return std::move(*opened);
  }
  if (op == "browser.release")
    co_return co_await release(app, std::move(args));
  Result<std::string> id = check_native_lease(app, args);
  if (!id)
    co_return fail(id.error());
  if (op == "browser.heartbeat")
    co_return json::object();
  Result<framework::Webview> webview = native_tab_webview(app, *id);
  if (!webview)
    co_return fail(webview.error());
  if (op == "browser.control")
    co_return co_await control(app, *id, *webview, args);
  co_return co_await command(app, *id, *webview, args);
}

void close_all_native_tabs(const framework::App& app) {
  std::map<std::string, NativeTab, std::less<>> taken;
  {
    auto table = native_browsers_of(app).table().lock_ignoring_poison();
    taken = take_native_tabs(*table);
  }
  for (const auto& [id, tab] : taken) {
    if (Result<void> closed = discard_native_tab(app, id); !closed)
      report("Could not close a native browser tab: ", closed.error());
  }
}

}  // namespace tellune::browsers
