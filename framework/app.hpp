#pragma once

// The application handle. Cheap to copy; every copy names the same application. It holds the
// managed states, the windows and web views by label, the permission sets and the IPC
// dispatcher, and drives one backend (GTK or headless), which whoever creates the App chooses.

#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/backend.hpp"
#include "framework/ipc.hpp"
#include "framework/permissions.hpp"
#include "framework/state.hpp"
#include "framework/webview.hpp"
#include "framework/window.hpp"

namespace tellune::framework {

namespace detail {
struct AppCore;
}

struct AppConfig {
  // Names the configuration and data folders.
  std::string identifier = "com.brisca.tellune";
  // The permission sets known from the start (load_capabilities).
  std::vector<Capability> capabilities;
};

class WeakApp;

class App {
 public:
  // Fails when a permission set is invalid or two share an identifier.
  static Result<App> create(std::unique_ptr<Backend> backend, AppConfig config);

  // Managed states (see StateRegistry): a second registration of a type keeps the first.
  template <typename T>
  bool manage(T value) const {
    return states().manage(std::move(value));
  }
  template <typename T>
  Managed<T>& state() const {
    return states().get<T>();
  }
  template <typename T>
  Managed<T>* try_state() const {
    return states().find<T>();
  }

  // Installs the dispatcher of IPC commands, replacing any earlier one.
  void set_command_handler(CommandHandler handler) const;
  Permissions& permissions() const;

  // Runs `task` on the main thread: at once when called there, otherwise soon after.
  void run_on_main(std::function<void()> task) const;
  bool on_main_thread() const;

  Result<Window> create_window(WindowOptions options) const;
  // Starts the processes that pages of web views with the data and cache folders of `options`
  // run in, while the caller goes on, so that the first such window's page loads sooner. Web
  // views without a data folder start their own; for them this does nothing.
  void start_web_processes(const WebviewOptions& options) const;
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::optional<Webview> webview(std::string_view label) const;
  std::vector<Webview> webviews() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point) const;
  Result<PhysicalPosition> cursor_position() const;

  // Sends an event to the pages of the web views with `label` / of every web view. Only pages
  // granted "core:event:allow-listen" receive it; the payload reaches their listen handlers.
  void emit_to(std::string_view label, std::string_view event,
               const boost::json::value& payload) const;
  void emit_all(std::string_view event, const boost::json::value& payload) const;

  // $XDG_CONFIG_HOME/<identifier>, $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>
  // (defaults ~/.config, ~/.local/share and ~/.cache). They are resolved, not created.
  Result<std::filesystem::path> config_dir() const;
  Result<std::filesystem::path> data_dir() const;
  Result<std::filesystem::path> cache_dir() const;

  // Runs the event loop on the calling thread until exit; answers the exit code.
  int run() const;
  // Ends the event loop; run() answers `code`.
  void exit(int code) const;

  // The backend, for the framework's own menus, tray, dialogs and plugins.
  Backend& backend() const;

  // A handle that does not keep the application alive.
  WeakApp weak() const;

  friend bool operator==(const App& a, const App& b) { return a.core_ == b.core_; }

 private:
  friend class WeakApp;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  StateRegistry& states() const;
  std::shared_ptr<detail::AppCore> core_;
};

// For what the application itself holds, such as its command handler, which would otherwise
// keep the application alive for ever.
class WeakApp {
 public:
  // The application while it exists.
  std::optional<App> lock() const;

 private:
  friend class App;
  explicit WeakApp(std::weak_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::weak_ptr<detail::AppCore> core_;
};

// The permission a page needs to receive events.
inline constexpr std::string_view kListenPermission = "core:event:allow-listen";

}  // namespace tellune::framework
