#include "src/browsers/native_eval.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/oneshot.hpp"
#include "base/async/race.hpp"
#include "base/url/url.hpp"
#include "base/uuid.hpp"
#include "src/app/link_state.hpp"
#include "src/browsers/host_pattern.hpp"
#include "src/browsers/report.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;
namespace json = boost::json;
using app::sleep_on_timer;

namespace {

using Value = Result<json::value>;

constexpr char kHeld[] = "The person holds this browser. Wait for hand-back.";
constexpr char kClosedDuring[] = "The native browser closed during evaluation.";
constexpr char kScriptFailed[] = "The page could not complete this script.";
constexpr char kTooLarge[] = "The browser reply exceeded its size limit.";

// The framework's own time limit is only a backstop: the reply limit above it answers first.
constexpr std::chrono::seconds kBackstop(1);

}  // namespace

Value decode_native_reply(std::string_view reply) {
  if (reply.size() > kNativeReplyLimit)
    return fail(kTooLarge);
  boost::system::error_code error;
  json::value first = json::parse(reply, error);
  if (error)
    return fail("The native browser returned an invalid reply.");
  if (!first.is_string())
    return first;
  json::value second = json::parse(first.get_string(), error);
  if (error)
    return fail("The native browser returned invalid data.");
  return second;
}

namespace {

// Whether the tab's page is gone with the process that ran it (a web view that is gone counts).
bool page_gone(const framework::Webview& webview) {
  const Result<bool> ended = webview.page_ended();
  return !ended || *ended;
}

// Deletes an evaluation's slot from the page when the evaluation ends, however it ends. A page
// that has gone took its slots with it.
class EvaluationSlot {
 public:
  EvaluationSlot(framework::Webview webview, std::string key)
      : webview_(std::move(webview)), key_(std::move(key)) {}
  EvaluationSlot(const EvaluationSlot&) = delete;
  EvaluationSlot& operator=(const EvaluationSlot&) = delete;
  ~EvaluationSlot() {
    if (page_gone(webview_))
      return;
    if (Result<void> deleted =
            webview_.eval("delete window[" + key_ + "]", framework::ScriptWorld::kIsolated);
        !deleted)
      report("Could not remove a browser evaluation slot: ", deleted.error());
  }

 private:
  framework::Webview webview_;
  std::string key_;
};

// What the page answered a script: its completion value as JSON text, or why there is none.
struct PageAnswer {
  Result<std::string> reply;
  // The failure is the script's own: it threw, or it did not compile.
  bool script_failed = false;
};

asio::awaitable<PageAnswer> ask_page(const NativeLimits& limits, framework::Webview webview,
                                     std::string script) {
  if (page_gone(webview))
    co_return PageAnswer{fail(kClosedDuring)};
  auto [sender, receiver] = async::oneshot<Result<std::string>>();
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  webview.evaluate(
      script, limits.reply + kBackstop,
      [shared_sender](Result<std::string> answer) {
        std::move(*shared_sender).send(std::move(answer));
      },
      framework::ScriptWorld::kIsolated);
  auto outcome = co_await async::race(receiver.receive(), sleep_on_timer(limits.reply));
  if (outcome.index() == 1)
    co_return PageAnswer{fail("The native browser did not answer.")};
  std::optional<Result<std::string>> answer = std::move(std::get<0>(outcome));
  if (!answer)
    co_return PageAnswer{fail(kClosedDuring)};
  if (!*answer) {
    // An answer that failed because the web view or its page went away is a closed tab; any
    // other failure is the script's own.
    if (page_gone(webview))
      co_return PageAnswer{fail(kClosedDuring)};
    co_return PageAnswer{std::move(*answer), true};
  }
  co_return PageAnswer{std::move(*answer)};
}

// Reads the slot in the page and hands it over only when the reply stays within the limit, so
// that a value too large never leaves the page; a reply over it becomes a marker that no slot
// can be mistaken for (the slot's own reply is always JSON text).
std::string slot_read_script(const std::string& key) {
  const std::string limit = std::to_string(kNativeReplyLimit);
  return "(() => {const key=" + key +
         "; const text = JSON.stringify(key in window ? {slot: window[key]} : null); return "
         "text.length <= " +
         limit + " && new TextEncoder().encode(JSON.stringify(text)).length <= " + limit +
         " ? text : {exceeded: true};})()";
}

// Runs the expression at once and answers the slot as it then is: a value the expression has at
// once comes back with this reply, before a navigation the expression starts can replace the
// page; a promise's outcome is put in the slot when it settles. A script that does not compile
// fails as a whole, before anything of it ran.
std::string start_script(const std::string& key, const std::string& expression) {
  // Its own names are ones a page would not use, since the expression sees them.
  return "(() => {const key=" + key +
         "; window[key]=null; const __morvikDone = value => window[key]={ok:true,value:value === "
         "undefined ? null : value}; const __morvikFailed = () => window[key]={ok:false}; try "
         "{const __morvikValue = (\n" +
         expression +
         "\n); const __morvikThen = __morvikValue !== null && (typeof __morvikValue === 'object' "
         "|| typeof __morvikValue === 'function') ? __morvikValue.then : undefined; if (typeof "
         "__morvikThen === 'function') Promise.resolve(__morvikValue).then(__morvikDone, "
         "__morvikFailed); else __morvikDone(__morvikValue);} catch (error) {__morvikFailed();} "
         "return " +
         slot_read_script(key) + ";})()";
}

// What one reading of the slot says: the outcome, or nothing while the value is still coming.
// The page was replaced once its slot is gone: a new document's world starts without it.
std::optional<Value> outcome_of(const Value& seen, bool navigation_ends_with_null) {
  if (!seen)
    return seen;
  if (seen->is_null()) {
    if (navigation_ends_with_null)
      return json::value();
    return fail("Execution context was destroyed");
  }
  const json::object* read_out = seen->if_object();
  if (read_out != nullptr && read_out->contains("exceeded"))
    return fail(kTooLarge);
  const json::value* slot = read_out != nullptr ? read_out->if_contains("slot") : nullptr;
  if (slot == nullptr || slot->is_null())
    return std::nullopt;
  const json::object* outcome = slot->if_object();
  if (!outcome || outcome->if_contains("ok") == nullptr ||
      *outcome->if_contains("ok") != json::value(true))
    return fail(kScriptFailed);
  const json::value* value = outcome->if_contains("value");
  return value ? *value : json::value();
}

// Starts the expression; the first reading of its slot.
asio::awaitable<Value> start_expression(const NativeLimits& limits, framework::Webview webview,
                                        std::string key, std::string expression) {
  PageAnswer started = co_await ask_page(limits, std::move(webview), start_script(key, expression));
  if (started.script_failed)
    co_return fail(kScriptFailed);
  if (!started.reply)
    co_return fail(started.reply.error());
  co_return decode_native_reply(*started.reply);
}

// Reads the slot until it holds the outcome. The page's own clock cannot tell how long to wait,
// since its time origin is read through the wall clock, which may be set or slewed while an
// expression waits.
asio::awaitable<Value> run_expression(NativeLimits limits, framework::Webview webview,
                                      std::string key, std::string expression,
                                      bool navigation_ends_with_null) {
  Value seen = co_await start_expression(limits, webview, key, std::move(expression));
  const std::string read = slot_read_script(key);
  for (;;) {
    if (std::optional<Value> outcome = outcome_of(seen, navigation_ends_with_null))
      co_return std::move(*outcome);
    co_await sleep_on_timer(limits.poll_pause);
    seen = co_await run_native_script(limits, webview, read);
  }
}

// The tab's shared held flag, or "This native tab is closed.".
Result<std::shared_ptr<std::atomic<bool>>> held_flag(const framework::App& app,
                                                     std::string_view id) {
  auto table = native_browsers_of(app).table().lock();
  if (!table)
    return fail(table.error());
  auto found = (*table)->tabs.find(id);
  if (found == (*table)->tabs.end())
    return fail("This native tab is closed.");
  return found->second.held;
}

}  // namespace

asio::awaitable<Value> run_native_script(const NativeLimits& limits, framework::Webview webview,
                                         std::string script) {
  PageAnswer answer = co_await ask_page(limits, std::move(webview), std::move(script));
  if (!answer.reply)
    co_return fail(answer.reply.error());
  co_return decode_native_reply(*answer.reply);
}

asio::awaitable<Value> eval_native_expression(const NativeLimits& limits,
                                              framework::Webview webview, std::string expression,
                                              bool navigation_ends_with_null) {
  Result<Uuid> uuid = Uuid::new_v4();
  if (!uuid)
    co_return fail(uuid.error());
  const std::string key = json::serialize(json::value("__morvik_result_" + uuid->to_string()));
  const EvaluationSlot slot(webview, key);
  auto outcome = co_await async::race(
      run_expression(limits, webview, key, std::move(expression), navigation_ends_with_null),
      sleep_on_timer(limits.expression));
  if (outcome.index() == 1)
    co_return fail("The native page timed out.");
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Value> eval_native_action(framework::App app, std::string id,
                                          framework::Webview webview, std::string expression) {
  Result<bool> held = co_await query_native_held(app, id, webview);
  if (!held)
    co_return fail(held.error());
  if (*held)
    co_return fail(kHeld);
  co_return co_await eval_native_expression(
      native_browsers_of(app).limits(), webview,
      "window.__morvikNative.action(() => (\n" + expression + "\n))", true);
}

asio::awaitable<Result<bool>> query_native_held(framework::App app, std::string id,
                                                framework::Webview webview) {
  Result<std::shared_ptr<std::atomic<bool>>> flag = held_flag(app, id);
  if (!flag)
    co_return fail(flag.error());
  // A page gone with its process holds nothing of its own: the application's flag alone says.
  if (webview.page_ended().value_or(false))
    co_return (*flag)->load();
  Value page = co_await eval_native_expression(native_browsers_of(app).limits(), webview,
                                               "window.__morvikNative.held", false);
  if (!page)
    co_return fail(page.error());
  if (*page == json::value(true))
    (*flag)->store(true);
  co_return (*flag)->load();
}

asio::awaitable<Result<void>> set_native_held(framework::App app, std::string id, bool held,
                                              framework::Webview webview) {
  Result<std::shared_ptr<std::atomic<bool>>> flag = held_flag(app, id);
  if (!flag)
    co_return fail(flag.error());
  (*flag)->store(held);
  // A page gone with its process has no flag to set; the next page starts without one.
  if (webview.page_ended().value_or(false))
    co_return Result<void>{};
  Value told = co_await eval_native_expression(
      native_browsers_of(app).limits(), webview,
      std::string("window.__morvikNative.setHeld(") + (held ? "true" : "false") + ")", false);
  if (!told)
    co_return fail(told.error());
  co_return Result<void>{};
}

Result<void> require_page(const framework::Webview& webview) {
  if (page_gone(webview))
    return fail(kClosedDuring);
  return {};
}

Result<void> navigate_native_tab(const framework::App& app, std::string_view id,
                                 std::string_view address) {
  Result<url::Url> url = url::Url::parse(address);
  if (!url)
    return fail("Use an HTTP or HTTPS address.");
  {
    auto table = native_browsers_of(app).table().lock();
    if (!table)
      return fail(table.error());
    auto found = (*table)->tabs.find(id);
    if (found == (*table)->tabs.end())
      return fail("This browser tab is closed.");
    if (!address_allowed(*url, found->second.allowed_domains))
      return fail("This address is outside the agent's allowed domains.");
  }
  Result<framework::Webview> webview = native_tab_webview(app, id);
  if (!webview)
    return fail(webview.error());
  return webview->navigate(url->href());
}

}  // namespace tellune::browsers
