#pragma once

// Native tabs: child web views of the console window "main" in which the server's agents
// browse. The managed state `NativeBrowsers` keeps them by id (which is also the label of the
// tab's web view), with the run that holds a lease on each, whether the person holds it, where
// the console shows it, and the consents the person gave for browsing.
//
// The table sits behind a blocking mutex held only for short sections: scripts, showing,
// hiding, closing and navigating happen after it is released. The lock order is `view_lock`
// or `open_lock`, then the table, then the framework's registry of web views.

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/async_mutex.hpp"
#include "base/async/poisonable_mutex.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::browsers {

inline constexpr std::string_view kNativeIdPrefix = "native-browser-";
inline constexpr std::size_t kNativeTabLimit = 8;
inline constexpr std::size_t kNativeConsentLimit = 128;

using SteadyTime = std::chrono::steady_clock::time_point;

// The clock and the limits of native tabs. Tests shorten the limits and move the clock.
struct NativeLimits {
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  // A lease lives while fewer whole seconds than this have passed since its last use.
  std::chrono::seconds lease = std::chrono::seconds(120);
  // A tab without a live lease goes once it has not been used for this long.
  std::chrono::seconds idle = std::chrono::seconds(7200);
  // One script's reply; the polling of one expression; the first page of a new tab.
  std::chrono::milliseconds reply = std::chrono::seconds(5);
  std::chrono::milliseconds expression = std::chrono::seconds(7);
  std::chrono::milliseconds ready = std::chrono::seconds(5);
  std::chrono::milliseconds poll_pause = std::chrono::milliseconds(25);
  std::chrono::milliseconds ready_pause = std::chrono::milliseconds(50);
};

struct NativeTab {
  std::optional<std::string> scope{};
  std::optional<std::string> consent_scope{};
  std::optional<std::vector<std::string>> allowed_domains{};
  std::optional<std::string> lease{};
  std::optional<std::string> mount{};
  SteadyTime last_used{};
  SteadyTime lease_seen{};
  // Shared so that a reader may keep using it after the table is released.
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
};

struct NativeConsent {
  std::string consent_scope;
  std::optional<std::vector<std::string>> allowed_domains;
};

struct NativeTable {
  // Oldest first; at most kNativeConsentLimit, one per consent scope.
  std::vector<NativeConsent> consents;
  std::map<std::string, NativeTab, std::less<>> tabs;
  // Grows when a tab is closed through the console and when everything is taken for clean-up,
  // so that an open that waited for the person or the page learns that the link moved on.
  std::uint64_t revision = 0;
};

// The managed state (a handle: copies share it).
class NativeBrowsers {
 public:
  explicit NativeBrowsers(NativeLimits limits = {});

  async::PoisonableMutex<NativeTable>& table() const { return shared_->table; }
  // Serialises the console's "show" and "hide".
  async::AsyncMutex& view_lock() const { return shared_->view_lock; }
  // Serialises the opening and resuming of tabs.
  async::AsyncMutex& open_lock() const { return shared_->open_lock; }
  const NativeLimits& limits() const { return shared_->limits; }
  SteadyTime now() const { return shared_->limits.now(); }

 private:
  struct Shared {
    NativeLimits limits;
    async::PoisonableMutex<NativeTable> table;
    async::AsyncMutex view_lock;
    async::AsyncMutex open_lock;
  };
  std::shared_ptr<Shared> shared_;
};

// The registered state.
NativeBrowsers native_browsers_of(const framework::App& app);

// Whether a lease last seen at `seen` still lives at `now` (whole seconds compared).
bool lease_live(SteadyTime seen, SteadyTime now, std::chrono::seconds lease);

// Reads "id" and "lease" of a device-link call and checks that the tab exists and that the
// lease is its live one; renews the lease and answers the tab id.
Result<std::string> check_native_lease(const framework::App& app, const boost::json::object& args);

// The tab's web view, or "This native browser tab is closed.".
Result<framework::Webview> native_tab_webview(const framework::App& app, std::string_view id);

// Clears leases that no longer live and removes the tabs whose web view is gone, unscoped tabs
// whose lease just ended, and tabs idle without a live lease; answers the removed ids. The
// caller closes their web views once the table is released.
std::vector<std::string> sweep_native_tabs(NativeTable& table, const framework::App& app,
                                           const NativeLimits& limits, SteadyTime now);

bool has_native_consent(const NativeTable& table, const std::optional<std::string>& consent_scope,
                        const std::optional<std::vector<std::string>>& allowed_domains);

// Records the person's consent, unless the revision moved since `revision` was read.
Result<void> remember_consent(NativeTable& table, std::uint64_t revision,
                              const std::optional<std::string>& consent_scope,
                              const std::optional<std::vector<std::string>>& allowed_domains);

// Removes a tab (the revision grows even when there is none); the consents of its scope go
// with its scope's last tab. The web view is left to the caller.
void forget_native_tab(NativeTable& table, std::string_view id);

// Empties the table for clean-up: the revision grows, the consents go, the tabs are handed out.
std::map<std::string, NativeTab, std::less<>> take_native_tabs(NativeTable& table);

// The identifier of the permission set that lets a tab's page report the person's input.
std::string native_input_permission_set(std::string_view id);
// Where a tab keeps its cookies and storage.
Result<std::filesystem::path> native_tab_folder(std::string_view id);

// Closes the tab's web view when it still exists, and removes its permission set and its data
// folder, so that nothing of its private session outlives it. Answers the failure to close.
Result<void> discard_native_tab(const framework::App& app, std::string_view id);

// Unmounts and hides every tab; the console calls it when it starts loading a page.
void hide_native_browsers(const framework::App& app);

// The app menu's "back", "forward" or "reload" on the shown tab, which the person then holds;
// false when no tab is shown.
Result<bool> run_native_browser_menu_action(const framework::App& app, std::string_view action);

// Removes the data folders of tabs other than `live` (the table's): WebKit may write a closed
// tab's folder again after the close. Only while no tab is being opened (under the open lock),
// since a tab being opened is not in the table yet.
void remove_stale_tab_folders(const std::vector<std::string>& live);

// Owns a new tab until the table does: dropping it before then removes everything of the tab
// (its web view, its permission set and its data folder), as a closed tab loses them.
class UnpublishedTab {
 public:
  UnpublishedTab(framework::App app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  UnpublishedTab(const UnpublishedTab&) = delete;
  UnpublishedTab& operator=(const UnpublishedTab&) = delete;
  ~UnpublishedTab();
  // The table owns the tab now.
  void publish() { id_.reset(); }

 private:
  framework::App app_;
  std::optional<std::string> id_;
};

}  // namespace tellune::browsers
