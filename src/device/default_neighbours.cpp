#include "src/device/default_neighbours.hpp"

#include "src/agents/agent_session.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/local_work/routine_store.hpp"
#include "src/screen/computer_access.hpp"
#include "src/screen/screen_control.hpp"

namespace tellune::device {

namespace {

// An agent session is not tied to the call that opened it: the server ends it with
// "agent.close", and a cancelled open gives up by itself.
boost::asio::awaitable<void> no_session_to_cancel(const framework::App&, std::string) {
  co_return;
}

}  // namespace

app::Neighbours default_neighbours() {
  return app::Neighbours{
      .stop_all_agent_sessions =
          [](const framework::App& app) { return agents::stop_all_agent_sessions(app); },
      .cancel_agent_call = no_session_to_cancel,
      .close_all_browsers =
          [](const framework::App& app) { return browsers::close_all_browsers(app); },
      .take_back_screen = screen::take_back_screen,
      .clear_computer_grants = screen::clear_computer_grants,
      .clear_routine_grants = local_work::clear_routine_grants,
      .reconcile_routine_grants = local_work::keep_account_routine_grants,
  };
}

}  // namespace tellune::device
