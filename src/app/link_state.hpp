#pragma once

// The managed state `Device`: whether a device link runs for the current server, whether its
// websocket is open, and the FIFO async lock that serialises the operations that change the
// link (pairing, unlinking, the clean-up after a revocation, routine grants). Also the status
// the pages see ("device-status" and the IPC command `device_status`), and starting and
// stopping the link.
//
// The shell registers one `Device` at start-up (`app.manage(app::Device(...))`) next to the
// async runtime and the settings store of src/app/app_services.hpp.

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/async_mutex.hpp"
#include "base/async/race.hpp"
#include "base/async/stop_signal.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/credential_store.hpp"
#include "src/app/app_services.hpp"
#include "src/app/session_store.hpp"

namespace tellune::app {

// The answer of a keychain call that did not answer within its bound. What it asked may still be
// done later, once the keychain gets to it.
inline constexpr char kKeychainTimedOut[] = "The keychain did not answer in time.";

// The status of this computer's link, as the pages see it.
struct DeviceStatus {
  // A server is set and a refresh token is stored for it.
  bool linked = false;
  // The device websocket is open.
  bool connected = false;
  // The identity stored for this very session; none when it is missing, unreadable or belongs
  // to another session.
  std::optional<DeviceIdentity> identity;

  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// {"linked":…,"connected":…,"identity":{"origin","user_id","device_id"} or null}.
boost::json::object device_status_json(const DeviceStatus& status);

// How long the link waits, so that tests can run the link's timers fast and see what was asked.
struct LinkTiming {
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  // Between two pings on an open link; a link that reads nothing for two periods fails.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(25);
  // Each of: opening the TCP connection, the TLS negotiation, the websocket handshake.
  std::chrono::milliseconds connect_bound = std::chrono::seconds(20);
  // Every read of the keychain (read_keychain): a secret service that does not come up on the
  // session bus fails the read after this instead of holding its caller for the bus's own
  // time-out. The system store bounds each of its calls alike.
  std::chrono::milliseconds keychain_bound = platform::kCredentialStoreBound;
  // Waits on a timer of the calling coroutine's executor; tests record the back-off here.
  Sleep sleep = {};
};

// A timer wait on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_on_timer(std::chrono::milliseconds duration);

// A renewed token pair that the credential store could not keep, for a reason that may pass (a
// locked, gone or slow keyring), and the server it belongs to: the only refresh token the server
// would still take, kept until the store takes it.
struct CarriedSession {
  std::string server_url;
  TokenPair tokens;
};

// A started link: stopping it ends its supervisor, which then says that it has ended.
class LinkControl {
 public:
  void stop() { stop_.stop(); }
  bool is_stopped() const { return stop_.is_stopped(); }
  boost::asio::awaitable<void> stopped() { return stop_.wait(); }
  void set_ended() { ended_.stop(); }
  boost::asio::awaitable<void> ended() { return ended_.wait(); }

 private:
  async::StopSignal stop_;
  async::StopSignal ended_;
};

class Device {
 public:
  // The device entries live in `credentials`.
  explicit Device(std::shared_ptr<platform::CredentialStore> credentials, LinkTiming timing = {});

  SessionStore sessions() const { return SessionStore(*shared_->credentials, shared_->entries); }
  // The credential store the device entries live in; other stores of this computer's access
  // (the routine permissions' digest) keep their entries there too.
  const std::shared_ptr<platform::CredentialStore>& credentials() const {
    return shared_->credentials;
  }
  const LinkTiming& timing() const { return shared_->timing; }

  // Waits (FIFO) for the lock that pairing, unlinking, the revocation clean-up and routine
  // grants hold across their waits; released when the guard is dropped.
  boost::asio::awaitable<async::AsyncMutex::Guard> lock() const;

  bool connected() const;
  void set_connected(bool connected);

  // The renewed pair the link carries until it is stored; none when nothing is carried.
  std::optional<CarriedSession> carried() const;
  void set_carried(std::optional<CarriedSession> carried) const;

  // Replaces the current link; gives the one it replaced. A new link is also counted among
  // the started ones until it has ended.
  std::shared_ptr<LinkControl> swap_current_link(std::shared_ptr<LinkControl> link);
  bool is_current_link(const LinkControl& link) const;
  bool has_current_link() const;
  // Clears the current link when it is still `link`.
  void end_current_link(const LinkControl& link) const;
  // The started links that may not have ended yet, the current one and replaced ones.
  std::vector<std::shared_ptr<LinkControl>> started_links() const;

 private:
  // Shared so that the state can be registered by value and its lock outlive a copy.
  struct Shared {
    std::shared_ptr<platform::CredentialStore> credentials;
    std::shared_ptr<std::mutex> entries = std::make_shared<std::mutex>();
    LinkTiming timing;
    async::AsyncMutex lock;
    mutable std::mutex current_mutex;
    std::shared_ptr<LinkControl> current_link;
    std::vector<std::weak_ptr<LinkControl>> started_links;
    // Also guards `carried`.
    mutable std::mutex connected_mutex;
    bool connected = false;
    std::optional<CarriedSession> carried;
  };
  std::shared_ptr<Shared> shared_;
};

// The registered state (a handle: copies share it). Using it before it is registered is a
// programming error.
Device device_of(const framework::App& app);

// The saved server URL, if one is set.
std::optional<std::string> current_server_url(const framework::App& app);

// Whether this computer is linked to the current server, and as whom: the stored identity for
// the stored session. First failure wins: "Connect this app to a server first", then the texts
// of SessionStore::stored_identity. No final periods.
Result<DeviceIdentity> check_device_link(const framework::App& app);

// Runs `read`, which reads the credential store, on the blocking pool; none when it has not
// answered within the keychain bound. `read` must not hold the application: a read that
// outlives the bound must not keep the application past its end.
template <typename Read>
boost::asio::awaitable<std::optional<std::invoke_result_t<Read&>>> read_keychain(
    const framework::App& app, Read read);

// Never fails: `linked` is false when no server is set, no session is stored or the store
// cannot be read; `identity` is null when check_device_link fails. Read on the caller's
// thread: for a program without a runtime (tellune-dev).
DeviceStatus read_device_status(const framework::App& app);

// The same, read on the blocking pool within the keychain bound; a keychain that does not
// answer in time gives `linked` false and no identity.
boost::asio::awaitable<DeviceStatus> device_status(framework::App app);

// Sets `connected`, then sends "device-status" with the fresh status to every window.
boost::asio::awaitable<void> emit_device_status(framework::App app, bool connected);

// The Device lock (see Device::lock).
boost::asio::awaitable<async::AsyncMutex::Guard> lock_device_state(const framework::App& app);

// Takes the current link out and stops it; nothing when there is none.
void stop_current_link(const framework::App& app);

// Stops every started link and returns once each has ended. A link stopped while it renews
// its tokens still stores the renewed pair first, so only after this does the store hold the
// session the server knows.
boost::asio::awaitable<void> stop_device_links(const framework::App& app);

// True when `link` is the link that currently runs.
bool is_current_link(const framework::App& app, const LinkControl& link);

template <typename Read>
boost::asio::awaitable<std::optional<std::invoke_result_t<Read&>>> read_keychain(
    const framework::App& app, Read read) {
  const std::chrono::milliseconds bound = device_of(app).timing().keychain_bound;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The bare job rather than run_blocking_job: a read answers a plain value where it cannot
  // fail (the device status) and a Result the caller passes on elsewhere, and a failure of the
  // job itself (a panic, shutdown) ends the caller's task at its edge like any other.
  auto job = app::runtime_of(app).spawn_blocking(std::move(read));
  auto outcome = co_await async::race(std::move(job), sleep_on_timer(bound));
  // An answer heard once the bound has passed is no answer in time, whichever came first: the
  // store's own bound is as long and, on a busy machine, can end the read before this timer's
  // turn comes.
  if (outcome.index() == 1 || std::chrono::steady_clock::now() >= deadline)
    co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace tellune::app
