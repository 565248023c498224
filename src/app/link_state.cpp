#include "src/app/link_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/async/escaped.hpp"
#include "src/app/app_services.hpp"

namespace tellune::app {

namespace asio = boost::asio;

boost::json::object device_status_json(const DeviceStatus& status) {
  boost::json::value identity = nullptr;
  if (status.identity) {
    identity = boost::json::object{{"origin", status.identity->origin},
                                   {"user_id", status.identity->user_id.to_string()},
                                   {"device_id", status.identity->device_id.to_string()}};
  }
  return boost::json::object{
      {"linked", status.linked}, {"connected", status.connected}, {"identity", identity}};
}

asio::awaitable<void> sleep_on_timer(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Device::Device(std::shared_ptr<platform::CredentialStore> credentials, LinkTiming timing)
    : shared_(std::make_shared<Shared>()) {
  shared_->credentials = std::move(credentials);
  if (!timing.sleep)
    timing.sleep = sleep_on_timer;
  shared_->timing = std::move(timing);
}

asio::awaitable<async::AsyncMutex::Guard> Device::lock() const {
  // The handle keeps the mutex alive while this waits.
  auto shared = shared_;
  co_return co_await shared->lock.lock();
}

bool Device::connected() const {
  std::lock_guard lock(shared_->connected_mutex);
  return shared_->connected;
}

void Device::set_connected(bool connected) {
  std::lock_guard lock(shared_->connected_mutex);
  shared_->connected = connected;
}

std::optional<CarriedSession> Device::carried() const {
  std::lock_guard lock(shared_->connected_mutex);
  return shared_->carried;
}

void Device::set_carried(std::optional<CarriedSession> carried) const {
  std::lock_guard lock(shared_->connected_mutex);
  shared_->carried = std::move(carried);
}

std::shared_ptr<LinkControl> Device::swap_current_link(std::shared_ptr<LinkControl> link) {
  std::lock_guard lock(shared_->current_mutex);
  if (link) {
    std::erase_if(shared_->started_links, [](const auto& started) { return started.expired(); });
    shared_->started_links.push_back(link);
  }
  std::swap(shared_->current_link, link);
  return link;
}

std::vector<std::shared_ptr<LinkControl>> Device::started_links() const {
  std::lock_guard lock(shared_->current_mutex);
  std::vector<std::shared_ptr<LinkControl>> links;
  for (const auto& started : shared_->started_links) {
    if (auto link = started.lock())
      links.push_back(std::move(link));
  }
  return links;
}

bool Device::is_current_link(const LinkControl& link) const {
  std::lock_guard lock(shared_->current_mutex);
  return shared_->current_link.get() == &link;
}

bool Device::has_current_link() const {
  std::lock_guard lock(shared_->current_mutex);
  return shared_->current_link != nullptr;
}

void Device::end_current_link(const LinkControl& link) const {
  std::lock_guard lock(shared_->current_mutex);
  if (shared_->current_link.get() == &link)
    shared_->current_link.reset();
}

Device device_of(const framework::App& app) {
  return *app.state<Device>().lock_ignoring_poison();
}

std::optional<std::string> current_server_url(const framework::App& app) {
  return app::settings_of(app).load_settings_or_default().server_url;
}

Result<DeviceIdentity> check_device_link(const framework::App& app) {
  const auto server = current_server_url(app);
  if (!server)
    return fail("Connect this app to a server first");
  return device_of(app).sessions().stored_identity(*server);
}

namespace {

// The status of the link to `server`, read from the keychain.
DeviceStatus status_of(const Device& device, const std::optional<std::string>& server) {
  DeviceStatus status;
  status.connected = device.connected();
  if (server) {
    const auto token = device.sessions().load_device_session(*server);
    status.linked = token && token->has_value();
    if (auto identity = device.sessions().stored_identity(*server))
      status.identity = std::move(*identity);
  }
  return status;
}

}  // namespace

DeviceStatus read_device_status(const framework::App& app) {
  return status_of(device_of(app), current_server_url(app));
}

asio::awaitable<DeviceStatus> device_status(framework::App app) {
  const Device device = device_of(app);
  auto read = [device, server = current_server_url(app)] { return status_of(device, server); };
  std::optional<DeviceStatus> status = co_await read_keychain(app, std::move(read));
  if (status)
    co_return std::move(*status);
  DeviceStatus unanswered;
  unanswered.connected = device.connected();
  co_return unanswered;
}

asio::awaitable<void> emit_device_status(framework::App app, bool connected) {
  device_of(app).set_connected(connected);
  const DeviceStatus status = co_await device_status(app);
  app.emit_all("device-status", device_status_json(status));
}

asio::awaitable<async::AsyncMutex::Guard> lock_device_state(const framework::App& app) {
  co_return co_await device_of(app).lock();
}

void stop_current_link(const framework::App& app) {
  if (auto link = device_of(app).swap_current_link(nullptr))
    link->stop();
}

asio::awaitable<void> stop_device_links(const framework::App& app) {
  stop_current_link(app);
  for (const std::shared_ptr<LinkControl>& link : device_of(app).started_links()) {
    link->stop();
    co_await link->ended();
  }
}

bool is_current_link(const framework::App& app, const LinkControl& link) {
  return device_of(app).is_current_link(link);
}

}  // namespace tellune::app
