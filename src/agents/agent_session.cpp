#include "src/agents/agent_session.hpp"

#include "src/device/call_refusal.hpp"

namespace tellune::agents {

// Local agent sessions are not part of this build yet: every operation is refused, so no
// session can be running in any folder.
boost::asio::awaitable<Result<boost::json::value>> handle_agent_action(framework::App,
                                                                       std::string op,
                                                                       boost::json::object,
                                                                       std::string) {
  co_return std::unexpected(device::not_supported_yet(op));
}

boost::asio::awaitable<void> stop_agent_sessions_in_folder(framework::App, std::string) {
  co_return;
}

}  // namespace tellune::agents
