#pragma once

// What the device link asks of the other subsystems when a call is cancelled, a link run ends,
// or the server's access is taken back: stopping agent sessions (local agents), closing the
// agents' browsers (browsers), taking back screen control and whole-computer grants (screen and
// computer access), clearing or reconciling routine grants (local work).
//
// The steps are values so that the state can be given other ones (tests inject failures); the
// subsystems above the kernel give the application's own (src/device/default_neighbours.hpp).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "shell_core/claims.hpp"

namespace tellune::app {

struct Neighbours {
  template <typename T>
  using Task = boost::asio::awaitable<T>;

  // Every agent session is woken and removed. Never fails.
  std::function<Task<void>(const framework::App&)> stop_all_agent_sessions;
  // Every agent session recorded under the device-link call `id` is signalled and removed.
  std::function<Task<void>(const framework::App&, std::string id)> cancel_agent_call;
  // Every native tab and local browser is closed; failures are written to standard error.
  std::function<Task<void>(const framework::App&)> close_all_browsers;
  // The screen grant is dropped, the overlay closed and its stop shortcut unregistered.
  std::function<void(const framework::App&)> take_back_screen;
  // Every whole-computer grant is removed.
  std::function<Result<void>(const framework::App&)> clear_computer_grants;
  // Every routine grant is removed.
  std::function<Result<void>(const framework::App&)> clear_routine_grants;
  // Only the grants that name no routine and belong to `identity` (with none: only the grants
  // that name no routine) stay.
  std::function<Result<void>(const framework::App&,
                             const std::optional<shell_core::DeviceIdentity>& identity)>
      reconcile_routine_grants;
};

}  // namespace tellune::app
