#include "src/device/neighbours.hpp"

#include "src/screen/screen_control.hpp"
#include "src/screen/computer_access.hpp"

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
      .close_all_browsers = nothing_to_stop,
      .take_back_screen = screen::take_back_screen,
      .clear_computer_grants = screen::clear_computer_grants,
      .clear_routine_grants = [](const framework::App&) { return Result<void>{}; },
      .reconcile_routine_grants =
          [](const framework::App&, const std::optional<shell_core::DeviceIdentity>&) {
            return Result<void>{};
          },
  };
}

}  // namespace tellune::device
