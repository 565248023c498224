#include "src/browsers/native_tabs.hpp"

#include <algorithm>
#include <utility>

#include "platform/dirs.hpp"
#include "src/browsers/call_args.hpp"
#include "src/browsers/report.hpp"

namespace tellune::browsers {

NativeBrowsers::NativeBrowsers(NativeLimits limits) : shared_(std::make_shared<Shared>()) {
  shared_->limits = std::move(limits);
}

NativeBrowsers native_browsers_of(const framework::App& app) {
  return *app.state<NativeBrowsers>().lock_ignoring_poison();
}

bool lease_live(SteadyTime seen, SteadyTime now, std::chrono::seconds lease) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - seen) < lease;
}

Result<std::string> check_native_lease(const framework::App& app, const boost::json::object& args) {
  const std::optional<std::string_view> id = text_member(args, "id");
  if (!id)
    return fail("Name the browser tab.");
  const std::optional<std::string_view> lease = text_member(args, "lease");
  if (!lease)
    return fail("Name the browser lease.");
  const NativeBrowsers browsers = native_browsers_of(app);
  auto table = browsers.table().lock();
  if (!table)
    return fail(table.error());
  auto found = (*table)->tabs.find(*id);
  if (found == (*table)->tabs.end())
    return fail("This browser tab is closed.");
  NativeTab& tab = found->second;
  const SteadyTime now = browsers.now();
  if (tab.lease != *lease || !lease_live(tab.lease_seen, now, browsers.limits().lease))
    return fail("This browser lease has ended.");
  tab.last_used = now;
  tab.lease_seen = now;
  return std::string(*id);
}

Result<framework::Webview> native_tab_webview(const framework::App& app, std::string_view id) {
  std::optional<framework::Webview> webview = app.webview(id);
  if (!webview)
    return fail("This native browser tab is closed.");
  return *webview;
}

std::vector<std::string> sweep_native_tabs(NativeTable& table, const framework::App& app,
                                           const NativeLimits& limits, SteadyTime now) {
  std::vector<std::string> removed;
  for (auto it = table.tabs.begin(); it != table.tabs.end();) {
    NativeTab& tab = it->second;
    bool expired_now = false;
    if (tab.lease && !lease_live(tab.lease_seen, now, limits.lease)) {
      tab.lease.reset();
      expired_now = true;
    }
    const bool idle = !tab.lease && std::chrono::duration_cast<std::chrono::seconds>(
                                        now - tab.last_used) >= limits.idle;
    if (!app.webview(it->first) || (expired_now && !tab.scope) || idle) {
      removed.push_back(it->first);
      it = table.tabs.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

bool has_native_consent(const NativeTable& table, const std::optional<std::string>& consent_scope,
                        const std::optional<std::vector<std::string>>& allowed_domains) {
  if (!consent_scope)
    return false;
  return std::ranges::any_of(table.consents, [&](const NativeConsent& consent) {
    return consent.consent_scope == *consent_scope && consent.allowed_domains == allowed_domains;
  });
}

Result<void> remember_consent(NativeTable& table, std::uint64_t revision,
                              const std::optional<std::string>& consent_scope,
                              const std::optional<std::vector<std::string>>& allowed_domains) {
  if (table.revision != revision)
    return fail("The browser connection changed while awaiting consent.");
  if (!consent_scope)
    return {};
  std::erase_if(table.consents, [&](const NativeConsent& consent) {
    return consent.consent_scope == *consent_scope;
  });
  if (table.consents.size() >= kNativeConsentLimit)
    table.consents.erase(table.consents.begin());
  table.consents.push_back({*consent_scope, allowed_domains});
  return {};
}

void forget_native_tab(NativeTable& table, std::string_view id) {
  ++table.revision;
  auto found = table.tabs.find(id);
  if (found == table.tabs.end())
    return;
  const std::optional<std::string> scope = found->second.consent_scope;
  table.tabs.erase(found);
  if (!scope)
    return;
  const bool scope_left = std::ranges::any_of(
      table.tabs, [&](const auto& entry) { return entry.second.consent_scope == scope; });
  if (!scope_left)
    std::erase_if(table.consents,
                  [&](const NativeConsent& consent) { return consent.consent_scope == *scope; });
}

std::map<std::string, NativeTab, std::less<>> take_native_tabs(NativeTable& table) {
  ++table.revision;
  table.consents.clear();
  return std::exchange(table.tabs, {});
}

std::string native_input_permission_set(std::string_view id) {
  return "input-" + std::string(id);
}

Result<std::filesystem::path> native_tab_folder(std::string_view id) {
  Result<std::filesystem::path> data = platform::local_data_dir();
  if (!data)
    return fail(data.error());
  return *data / "native-browsers" / std::string(id);
}

Result<void> discard_native_tab(const framework::App& app, std::string_view id) {
  if (std::optional<framework::Webview> webview = app.webview(id)) {
    if (Result<void> closed = webview->close(); !closed)
      return fail(closed.error());
  }
  app.permissions().remove(native_input_permission_set(id));
  // The folder is the tab's private session; a failure to remove it leaves only stale data.
  if (Result<std::filesystem::path> folder = native_tab_folder(id)) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  }
  return {};
}

void hide_native_browsers(const framework::App& app) {
  std::vector<std::string> ids;
  {
    auto table = native_browsers_of(app).table().lock_ignoring_poison();
    for (auto& [id, tab] : table->tabs) {
      tab.mount.reset();
      ids.push_back(id);
    }
  }
  for (const std::string& id : ids) {
    if (std::optional<framework::Webview> webview = app.webview(id)) {
      if (Result<void> hidden = webview->hide(); !hidden)
        report("Could not hide a native browser: ", hidden.error());
    }
  }
}

Result<bool> run_native_browser_menu_action(const framework::App& app, std::string_view action) {
  if (action != "back" && action != "forward" && action != "reload")
    return fail("Unknown browser menu action.");
  std::string id;
  {
    auto table = native_browsers_of(app).table().lock();
    if (!table)
      return fail(table.error());
    auto shown = std::ranges::find_if(
        (*table)->tabs, [](const auto& entry) { return entry.second.mount.has_value(); });
    if (shown == (*table)->tabs.end())
      return false;
    shown->second.held->store(true);
    id = shown->first;
  }
  Result<framework::Webview> webview = native_tab_webview(app, id);
  if (!webview)
    return fail(webview.error());
  if (Result<void> told =
          webview->eval("window.__morvikNative.setHeld(true)", framework::ScriptWorld::kIsolated);
      !told)
    return fail(told.error());
  Result<void> moved = action == "reload" ? webview->reload()
                       : action == "back"
                           ? webview->eval("history.back()", framework::ScriptWorld::kIsolated)
                           : webview->eval("history.forward()", framework::ScriptWorld::kIsolated);
  if (!moved)
    return fail(moved.error());
  return true;
}

void remove_stale_tab_folders(const std::vector<std::string>& live) {
  Result<std::filesystem::path> data = platform::local_data_dir();
  if (!data)
    return;
  std::error_code error;
  for (std::filesystem::directory_iterator it(*data / "native-browsers", error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kNativeIdPrefix) || std::ranges::find(live, name) != live.end())
      continue;
    // A failure leaves only stale data, which the next clean-up tries again.
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

UnpublishedTab::~UnpublishedTab() {
  if (!id_)
    return;
  if (Result<void> discarded = discard_native_tab(app_, *id_); !discarded)
    report("Could not close an unpublished native tab: ", discarded.error());
}

}  // namespace tellune::browsers
