#pragma once

// Local browsers: an installed Chrome, Chromium, Edge or Brave that the application starts for
// the server's agents with a temporary profile of its own and remote debugging over a pipe pair
// (never a port), drives over the DevTools channel (devtools.hpp) and shuts down again, profile
// and all.
//
// The managed state `Browsers` keeps the running ones by id. Its lock is an async one, held
// only for a lookup, an insertion or a removal, never while a browser starts, runs a command
// or shuts down. Its revision grows with every close-all, so that a browser started before a
// close-all is never registered after it.

#include <boost/asio/awaitable.hpp>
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
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "platform/process.hpp"
#include "src/browsers/devtools.hpp"

namespace tellune::browsers {

// How long the steps of a start and a shutdown may take. Tests shorten them.
struct LocalBrowserLimits {
  // One command, including its wait for the channel.
  std::chrono::milliseconds command = std::chrono::seconds(30);
  // From the start of a browser to its first answer on the channel and a session on its first
  // page, by the clock; a pause after each look that finds no page yet.
  std::chrono::milliseconds ready = std::chrono::seconds(10);
  std::chrono::milliseconds ready_pause = std::chrono::milliseconds(100);
  // Sending the closing message, then waiting for the process to end before it is killed.
  std::chrono::milliseconds close_message = std::chrono::seconds(2);
  std::chrono::milliseconds exit_wait = std::chrono::seconds(3);
  // Removing a profile folder in the background: this many tries, a pause after each failure.
  int removal_tries = 20;
  std::chrono::milliseconds removal_pause = std::chrono::milliseconds(100);
};

// The programs tried, in order: under each of the folders named by PROGRAMFILES,
// PROGRAMFILES(X86) and LOCALAPPDATA (those set), Chrome, Edge and Brave at their installed
// places. `env` answers a variable's value, none when it is unset.
std::vector<std::filesystem::path> browser_install_candidates(
    const std::function<std::optional<std::string>(std::string_view)>& env);

// The browsers this host puts on `PATH`, tried after the installed places, in this order.
inline constexpr std::string_view kPathBrowsers[] = {"google-chrome", "chromium", "microsoft-edge",
                                                     "brave-browser"};

// The first installed place that is a regular file, else the first of kPathBrowsers that is an
// executable file on `PATH`; else "Install Chrome, Chromium, Edge or Brave to browse on this
// computer.". Reads this process's environment.
Result<std::filesystem::path> find_local_browser();

// The arguments a browser is started with, its profile being `profile`.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile);

// One running local browser. Dropping it kills its process group at once and starts the
// background removal of its profile; it never waits.
class LocalBrowser {
 public:
  LocalBrowser(platform::Child process, std::filesystem::path profile,
               std::weak_ptr<async::Runtime> runtime, LocalBrowserLimits limits);
  LocalBrowser(const LocalBrowser&) = delete;
  LocalBrowser& operator=(const LocalBrowser&) = delete;
  ~LocalBrowser();

  platform::Child& process() { return process_; }
  const std::filesystem::path& profile() const { return profile_; }
  const std::shared_ptr<DevToolsConnection>& connection() const { return connection_; }
  void set_connection(std::shared_ptr<DevToolsConnection> connection) {
    connection_ = std::move(connection);
  }

 private:
  platform::Child process_;
  std::filesystem::path profile_;
  std::shared_ptr<DevToolsConnection> connection_;
  std::weak_ptr<async::Runtime> runtime_;
  LocalBrowserLimits limits_;
};

// The managed state of the running local browsers (a handle: copies share it).
class Browsers {
 public:
  explicit Browsers(LocalBrowserLimits limits = {});

  struct Registry {
    std::map<std::string, std::unique_ptr<LocalBrowser>, std::less<>> entries;
    std::uint64_t revision = 0;
    // Whether the profiles that earlier runs left are gone; the first launch waits for that.
    bool earlier_profiles_removed = false;
  };

  // Exclusive use of the registry while the guard lives; hold it for no wait on anything else.
  class Locked {
   public:
    Registry* operator->() const { return registry_; }
    Registry& operator*() const { return *registry_; }

   private:
    friend class Browsers;
    Locked(async::AsyncMutex::Guard guard, Registry& registry)
        : guard_(std::move(guard)), registry_(&registry) {}
    async::AsyncMutex::Guard guard_;
    Registry* registry_;
  };
  boost::asio::awaitable<Locked> lock() const;

  const LocalBrowserLimits& limits() const { return shared_->limits; }

 private:
  struct Shared {
    LocalBrowserLimits limits;
    async::AsyncMutex mutex;
    Registry registry;
  };
  std::shared_ptr<Shared> shared_;
};

// The registered state.
Browsers browsers_of(const framework::App& app);

// The consent a local browser needs before it starts.
framework::ConsentDialog local_browser_consent_dialog();

// Finds a browser, asks the person, starts it with a fresh profile under the local data folder
// ("browsers/<id>"), connects to its first page and registers it: {"id": <id>} or the error.
boost::asio::awaitable<Result<boost::json::object>> launch_local_browser(framework::App app);

// Asks the browser to close, kills it when it has not ended in time, and removes its profile.
// The first failure is the result; the caller drops the record in every case.
boost::asio::awaitable<Result<void>> shut_down_local_browser(framework::App app,
                                                             LocalBrowser& browser);

// Takes every registered browser out (the revision grows by one) and shuts them down one after
// another. Never fails: each failure goes to standard error.
boost::asio::awaitable<void> close_all_local_browsers(framework::App app);

// Removes, on the runtime, the profile folders that earlier runs left behind (a quit or a crash
// with a browse still open): at start-up, and before any browser of this run makes its own.
void start_removing_earlier_profiles(const framework::App& app);

// For quitting, once the window loop has returned: shuts every local browser down and removes
// its profile while the runtime still runs, waiting for that at most `limit`.
void close_local_browsers_before_exit(const framework::App& app, std::chrono::milliseconds limit);

// Removes `profile` with everything in it, and the browser's single-instance folder that it
// links to in the temporary folder, trying again after a pause while it fails for any reason
// other than not being there; gives up with one line on standard error. Blocks.
void remove_browser_profile(const std::filesystem::path& profile, const LocalBrowserLimits& limits);

}  // namespace tellune::browsers
