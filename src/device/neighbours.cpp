#include "src/device/neighbours.hpp"

#include "src/browsers/browser_operations.hpp"

namespace tellune::device {

namespace {

boost::asio::awaitable<void> nothing_to_stop(const framework::App&) {
  co_return;
}

boost::asio::awaitable<void> no_session_to_cancel(const framework::App&, std::string) {
  co_return;
}

}  // namespace

Neighbours default_neighbours() {
  return Neighbours{
      .stop_all_agent_sessions = nothing_to_stop,
      .cancel_agent_call = no_session_to_cancel,
      .close_all_browsers =
          [](const framework::App& app) { return browsers::close_all_browsers(app); },
      .take_back_screen = [](const framework::App&) {},
      .clear_computer_grants = [](const framework::App&) { return Result<void>{}; },
      .clear_routine_grants = [](const framework::App&) { return Result<void>{}; },
      .reconcile_routine_grants =
          [](const framework::App&, const std::optional<shell_core::DeviceIdentity>&) {
            return Result<void>{};
          },
  };
}

}  // namespace tellune::device
