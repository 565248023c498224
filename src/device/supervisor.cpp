#include "src/device/supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <variant>

#include "base/async/escaped.hpp"
#include "base/async/race.hpp"
#include "platform/credential_service_watch.hpp"
#include "shell_core/endpoints.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/device/connection.hpp"

namespace tellune::device {

namespace asio = boost::asio;

namespace {

void write_line(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(text.size()), text.data());
}

// Keeps the first failure of a sequence of steps that all run.
class FirstError {
 public:
  void note(Result<void> step) {
    if (!step && !error_)
      error_ = std::move(step.error());
  }
  Result<void> result() && {
    if (error_)
      return fail(std::move(*error_));
    return {};
  }

 private:
  std::optional<Error> error_;
};

// The revocation: everything taken back, the session deleted, the pages told.
asio::awaitable<void> take_back_revoked(const framework::App& app, const std::string& server_url) {
  if (auto cleared = co_await clear_device_state(app, false); !cleared)
    write_line("Could not clear revoked device access: ", cleared.error().message);
  // A session the server has ended is of no use to anyone; one that stays is deleted when the
  // next run finds it revoked.
  (void)app::device_of(app).sessions().forget_device_session(server_url);
  app.emit_all("device-status", app::device_status_json(co_await app::device_status(app)));
}

// The Device lock as a value a race can hold: a race's contender needs a default.
asio::awaitable<std::optional<async::AsyncMutex::Guard>> lock_for_race(const app::Device& device) {
  co_return co_await device.lock();
}

// Whether the keyring came back within `within`; false only once the link has stopped (a watch
// that cannot tell, without a session bus, never wins a race).
asio::awaitable<bool> keyring_came_back(framework::App app,
                                        std::shared_ptr<platform::CredentialServiceWatch> watch,
                                        std::chrono::milliseconds within,
                                        std::shared_ptr<app::LinkControl> link) {
  auto watching = [watch, within] { return watch->wait(within); };
  if (co_await app::runtime_of(app).spawn_blocking(std::move(watching)))
    co_return true;
  co_await link->stopped();
  co_return false;
}

// The wait after a failed run; true when the link was stopped meanwhile. While a renewed pair is
// carried, a keyring that comes back (its service gains an owner on the bus) ends the wait at
// once, and the next run stores the pair first.
asio::awaitable<bool> back_off(const framework::App& app, std::shared_ptr<app::LinkControl> link,
                               std::chrono::milliseconds wait) {
  const app::Device device = app::device_of(app);
  if (!device.carried())
    co_return (co_await async::race(link->stopped(), device.timing().sleep(wait))).index() == 0;
  auto watch = std::make_shared<platform::CredentialServiceWatch>();
  auto waiting =
      async::race(device.timing().sleep(wait), keyring_came_back(app, watch, wait, link));
  auto ended = co_await async::race(link->stopped(), std::move(waiting));
  // The watch's thread is let go whichever way the wait ended.
  watch->stop();
  if (ended.index() == 0)
    co_return true;
  const auto& waited = std::get<1>(ended);
  co_return waited.index() == 1 && !std::get<1>(waited);
}

}  // namespace

asio::awaitable<void> supervise_device_link(framework::App app, std::string server_url,
                                            std::shared_ptr<app::LinkControl> link) {
  const app::Device device = app::device_of(app);
  // Read here rather than where the link is started, which may be the main thread before any
  // window: a computer that is not linked runs nothing.
  auto stored = co_await async::race(link->stopped(), load_stored_session(app, server_url));
  if (stored.index() == 0)
    co_return;
  if (const auto& token = std::get<1>(stored); token && !token->has_value()) {
    device.end_current_link(*link);
    co_return;
  }
  co_await app::upward_hooks(app).close_all_browsers(app);
  std::uint32_t failures = 0;
  while (true) {
    auto outcome = co_await async::race(link->stopped(), run_device_link(app, server_url));
    if (outcome.index() == 0)
      co_return;
    const LinkEnd end = std::get<1>(std::move(outcome));

    // Whoever stopped this link may hold the lock while it waits for this supervisor to end.
    auto locked = co_await async::race(link->stopped(), lock_for_race(device));
    if (locked.index() == 0 || !device.is_current_link(*link))
      co_return;
    async::AsyncMutex::Guard guard = *std::get<1>(std::move(locked));
    // Told before the clean-up, whose status read may itself wait on the keychain.
    if (const auto* failed = std::get_if<LinkFailed>(&end))
      write_line("The device connection ended: ", failed->text);
    co_await app::emit_device_status(app, false);
    co_await app::upward_hooks(app).stop_all_agent_sessions(app);
    if (std::holds_alternative<LinkRevoked>(end)) {
      co_await take_back_revoked(app, server_url);
      co_return;
    }
    ++failures;
    guard.unlock();

    const std::chrono::milliseconds wait =
        std::chrono::seconds(shell_core::reconnect_delay(failures));
    if (co_await back_off(app, link, wait))
      co_return;
  }
}

asio::awaitable<Result<void>> take_back_access(
    framework::App app, bool clear_all_routines, std::optional<app::DeviceIdentity> kept_identity,
    std::shared_ptr<platform::CredentialStore> keychain) {
  const app::UpwardHooks hooks = app::upward_hooks(app);
  app::stop_current_link(app);
  // Live access first: what the agents are doing now stops before the grants go.
  co_await hooks.stop_all_agent_sessions(app);
  co_await hooks.close_all_browsers(app);
  hooks.take_back_screen(app);

  FirstError first;
  first.note(hooks.clear_computer_grants(app));
  if (!keychain)
    keychain = app::device_of(app).credentials();
  if (clear_all_routines)
    first.note(hooks.clear_routine_grants(app, keychain));
  else
    first.note(hooks.reconcile_routine_grants(app, kept_identity, keychain));
  auto cleared = app::settings_of(app).clear_local_access();
  first.note(cleared ? Result<void>{} : Result<void>(fail(std::move(cleared.error()))));
  co_return std::move(first).result();
}

asio::awaitable<Result<void>> clear_device_state(framework::App app, bool clear_all_routines) {
  std::optional<app::DeviceIdentity> identity;
  if (!clear_all_routines) {
    if (auto checked = app::check_device_link(app))
      identity = std::move(*checked);
  }
  Result<void> taken_back = co_await take_back_access(app, clear_all_routines, identity);
  co_await app::emit_device_status(app, false);
  co_return taken_back;
}

void start_device_link(const framework::App& app) {
  app::stop_current_link(app);
  const auto server = app::current_server_url(app);
  if (!server)
    return;
  app::Device device = app::device_of(app);
  auto link = std::make_shared<app::LinkControl>();
  if (auto replaced = device.swap_current_link(link))
    replaced->stop();
  asio::co_spawn(app::runtime_of(app).executor(), supervise_device_link(app, *server, link),
                 [link](std::exception_ptr failure) {
                   link->set_ended();
                   if (failure)
                     async::report_escaped(failure);
                 });
}

}  // namespace tellune::device
