#include "src/browsers/native_open.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/url/url.hpp"
#include "base/uuid.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/link_state.hpp"
#include "src/browsers/call_args.hpp"
#include "src/browsers/host_pattern.hpp"
#include "src/browsers/native_eval.hpp"
#include "src/browsers/native_page_script.hpp"
#include "src/browsers/native_tabs.hpp"
#include "src/browsers/report.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Domains = std::optional<std::vector<std::string>>;

constexpr char kConsentTitle[] = "Allow browsing for this conversation?";
constexpr char kConsentText[] =
    "Allow this agent to use browser tabs for this conversation? They have a separate private "
    "session and can reach websites and local network apps. You will not be asked again for "
    "each tab or message. Close this conversation's last browser tab or disconnect this "
    "computer to revoke access. Your personal browser is not shared.";
constexpr char kReadyScript[] =
    "JSON.stringify(location.href !== 'about:blank' && !!window.__morvikNative && "
    "document.readyState !== 'loading')";
constexpr char kTabPermission[] = "allow-native-browser-input";
// Where a new tab sits in the console until the console shows it elsewhere.
constexpr framework::LogicalBounds kFirstBounds{{0, 80}, {1000, 650}};

struct OpenRequest {
  std::optional<std::string> scope;
  std::optional<std::string> consent_scope;
  Domains allowed_domains;
  bool resume = false;
};

bool is_scope(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<OpenRequest> read_request(const json::object& args) {
  OpenRequest request;
  if (const std::optional<std::string_view> scope = text_member(args, "scope")) {
    if (!is_scope(*scope))
      return fail("Invalid browser conversation scope.");
    request.scope = std::string(*scope);
  }
  if (const std::optional<std::string_view> consent = text_member(args, "consent_scope"))
    request.consent_scope = std::string(*consent);
  else
    request.consent_scope = request.scope;
  if (request.consent_scope && (!request.scope || !is_scope(*request.consent_scope)))
    return fail("Invalid browser consent scope.");
  if (const json::value* domains = args.if_contains("allowed_domains");
      domains && !domains->is_null()) {
    const json::array* list = domains->if_array();
    if (!list)
      return fail("Invalid browser domains.");
    request.allowed_domains.emplace();
    for (const json::value& domain : *list) {
      if (!domain.is_string())
        return fail("Invalid browser domains.");
      request.allowed_domains->emplace_back(domain.get_string());
    }
  }
  const json::value* resume = args.if_contains("resume");
  request.resume = resume && *resume == json::value(true);
  return request;
}

Result<std::string> new_token() {
  Result<Uuid> uuid = Uuid::new_v4();
  if (!uuid)
    return fail(uuid.error());
  return uuid->to_string();
}

json::object reply(const std::string& id, const std::string& lease, bool reused) {
  return {{"id", id}, {"lease", lease}, {"native", true}, {"reused", reused}};
}

// Hands the conversation's tab a new lease, if it has one that nobody uses; none when the
// conversation has no tab.
Result<std::optional<json::object>> resume_tab(NativeTable& table, const OpenRequest& request,
                                               SteadyTime now) {
  if (!request.scope)
    return std::nullopt;
  auto found = std::ranges::find_if(
      table.tabs, [&](const auto& entry) { return entry.second.scope == request.scope; });
  if (found == table.tabs.end())
    return std::nullopt;
  NativeTab& tab = found->second;
  if (tab.allowed_domains != request.allowed_domains)
    return fail("This conversation's browser policy changed. Close its tab before reopening it.");
  if (tab.lease)
    return fail(
        "Another run is using this conversation's browser. Wait for it to finish; a stopped "
        "run's lease expires after two minutes.");
  Result<std::string> lease = new_token();
  if (!lease)
    return fail(lease.error());
  tab.lease = *lease;
  tab.last_used = now;
  tab.lease_seen = now;
  return reply(found->first, *lease, true);
}

Result<void> check_start(const json::object& args, const Domains& allowed_domains) {
  const std::optional<std::string_view> start = text_member(args, "start_url");
  if (!start)
    return fail("Name the browser's initial address.");
  Result<url::Url> url = url::Url::parse(*start);
  if (!url)
    return fail("Use a web address.");
  if (!address_allowed(*url, allowed_domains))
    return fail("This address is outside the agent's allowed domains.");
  return {};
}

asio::awaitable<Result<void>> ask_consent(framework::App app, const NativeBrowsers& browsers,
                                          std::uint64_t revision, const OpenRequest& request) {
  {
    auto table = browsers.table().lock();
    if (!table)
      co_return fail(table.error());
    if (has_native_consent(**table, request.consent_scope, request.allowed_domains))
      co_return Result<void>{};
  }
  if (!co_await app::ask_consent(app, native_tab_consent_dialog()))
    co_return fail("Local browsing was cancelled.");
  auto table = browsers.table().lock();
  if (!table)
    co_return fail(table.error());
  co_return remember_consent(**table, revision, request.consent_scope, request.allowed_domains);
}

// The person's own press, key, scroll or touch anywhere in the tab, an embedded frame's
// included, takes the tab over; the page script is told too, so that an action already under
// way stops at its next step.
void take_over_on_input(const framework::Webview& tab, std::atomic<bool>& held) {
  if (held.exchange(true))
    return;
  if (Result<void> told =
          tab.eval("window.__morvikNative.setHeld(true)", framework::ScriptWorld::kIsolated);
      !told)
    report("Could not tell a native tab that the person holds it: ", told.error());
}

framework::WebviewOptions tab_options(const std::string& id, std::string start,
                                      std::filesystem::path data_dir, Domains allowed_domains,
                                      std::shared_ptr<std::atomic<bool>> loaded,
                                      std::shared_ptr<std::atomic<bool>> held) {
  framework::WebviewOptions options;
  options.label = id;
  options.url = std::move(start);
  // The page is anyone's: its own scripts get no bridge, and the tab's commands come from the
  // application's world alone.
  options.page_bridge = false;
  options.init_scripts = {std::string(native_window_open_script())};
  options.isolated_scripts = {std::string(native_page_script()),
                              std::string(native_window_open_script())};
  options.on_person_input = [held = std::move(held)](const framework::Webview& tab) {
    take_over_on_input(tab, *held);
  };
  options.data_dir = std::move(data_dir);
  options.focused = false;
  options.bounds = kFirstBounds;
  options.on_page_load = [loaded](const framework::Webview&, const std::string&,
                                  framework::PageLoadPhase phase) {
    if (phase == framework::PageLoadPhase::kFinished)
      loaded->store(true);
  };
  options.on_navigation = [allowed_domains = std::move(allowed_domains)](
                              const framework::Webview&, const std::string& address) {
    Result<url::Url> url = url::Url::parse(address);
    return url && address_allowed(*url, allowed_domains);
  };
  // A page's new window opens nowhere: the page script keeps window.open in the tab.
  options.on_new_window = [](const framework::Webview&, const std::string&) {};
  return options;
}

asio::awaitable<bool> wait_ready(const NativeLimits& limits, framework::Webview webview,
                                 std::shared_ptr<std::atomic<bool>> loaded) {
  const SteadyTime deadline = limits.now() + limits.ready;
  for (;;) {
    if (loaded->load())
      co_return true;
    Result<json::value> ready = co_await run_native_script(limits, webview, kReadyScript);
    if (ready && *ready == json::value(true))
      co_return true;
    if (limits.now() >= deadline)
      co_return false;
    co_await app::sleep_on_timer(limits.ready_pause);
  }
}

// From the consent on: the permission set, the web view, the ready wait and the registration.
asio::awaitable<Result<json::object>> create_tab(framework::App app, NativeBrowsers browsers,
                                                 std::uint64_t revision, OpenRequest request,
                                                 std::string start) {
  Result<std::string> token = new_token();
  if (!token)
    co_return fail(token.error());
  const std::string id = std::string(kNativeIdPrefix) + *token;
  framework::Capability input{.identifier = native_input_permission_set(id),
                              .windows = {},
                              .webviews = {id},
                              .remote_urls = {"https://*:*/*", "http://*:*/*"},
                              .permissions = {kTabPermission}};
  if (Result<void> added = app.permissions().add(std::move(input)); !added)
    co_return fail(added.error());
  UnpublishedTab unpublished(app, id);
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<bool>>(false);
  Result<std::filesystem::path> folder = native_tab_folder(id);
  if (!folder)
    co_return fail(folder.error());
  framework::WebviewOptions options =
      tab_options(id, std::move(start), std::move(*folder), request.allowed_domains, loaded, held);
  std::optional<framework::Window> console = app.window("main");
  if (!console)
    co_return fail("Open the console before opening its browser.");
  Result<framework::Webview> webview = console->add_child_webview(std::move(options));
  if (!webview)
    co_return fail(webview.error());
  if (Result<void> hidden = webview->hide(); !hidden)
    co_return fail(hidden.error());
  // Bounded by the ready limit on its own; a script that would outlast it adds one reply limit.
  if (!co_await wait_ready(browsers.limits(), *webview, loaded))
    co_return fail("The native browser did not load its initial document.");

  Result<std::string> lease = new_token();
  if (!lease)
    co_return fail(lease.error());
  auto table = browsers.table().lock();
  if (!table)
    co_return fail(table.error());
  const bool scope_taken =
      request.scope && std::ranges::any_of((*table)->tabs, [&](const auto& entry) {
        return entry.second.scope == request.scope;
      });
  if ((*table)->revision != revision || (*table)->tabs.size() >= kNativeTabLimit || scope_taken)
    co_return fail("The browser connection changed while opening its tab.");
  const SteadyTime now = browsers.now();
  (*table)->tabs.emplace(id, NativeTab{.scope = std::move(request.scope),
                                       .consent_scope = std::move(request.consent_scope),
                                       .allowed_domains = std::move(request.allowed_domains),
                                       .lease = *lease,
                                       .mount = std::nullopt,
                                       .last_used = now,
                                       .lease_seen = now,
                                       .held = std::move(held)});
  unpublished.publish();
  co_return reply(id, *lease, false);
}

}  // namespace

framework::ConsentDialog native_tab_consent_dialog() {
  return framework::ok_cancel_dialog(kConsentTitle, kConsentText);
}

asio::awaitable<Result<json::object>> open_native_tab(framework::App app, json::object args) {
  Result<OpenRequest> request = read_request(args);
  if (!request)
    co_return fail(request.error());
  const NativeBrowsers browsers = native_browsers_of(app);
  const async::AsyncMutex::Guard opening = co_await browsers.open_lock().lock();

  std::uint64_t revision = 0;
  std::vector<std::string> swept;
  {
    auto table = browsers.table().lock();
    if (!table)
      co_return fail(table.error());
    revision = (*table)->revision;
    swept = sweep_native_tabs(**table, app, browsers.limits(), browsers.now());
  }
  for (const std::string& id : swept) {
    if (Result<void> closed = discard_native_tab(app, id); !closed)
      report("Could not close an idle native tab: ", closed.error());
  }
  std::vector<std::string> live;
  {
    auto table = browsers.table().lock();
    if (!table)
      co_return fail(table.error());
    for (const auto& [id, tab] : (*table)->tabs)
      live.push_back(id);
  }
  remove_stale_tab_folders(live);
  {
    auto table = browsers.table().lock();
    if (!table)
      co_return fail(table.error());
    if ((*table)->revision != revision)
      co_return fail("The browser connection changed.");
    Result<std::optional<json::object>> resumed = resume_tab(**table, *request, browsers.now());
    if (!resumed)
      co_return fail(resumed.error());
    if (*resumed)
      co_return std::move(**resumed);
    if ((*table)->tabs.size() >= kNativeTabLimit)
      co_return fail("Close an open browser tab before opening another (limit: 8).");
  }
  if (request->resume)
    co_return fail("No browser tab is open for this conversation.");
  if (Result<void> start = check_start(args, request->allowed_domains); !start)
    co_return fail(start.error());
  if (Result<void> consent = co_await ask_consent(app, browsers, revision, *request); !consent)
    co_return fail(consent.error());
  co_return co_await create_tab(app, browsers, revision, std::move(*request),
                                std::string(*text_member(args, "start_url")));
}

}  // namespace tellune::browsers
