#include "src/agents/agent_session.hpp"

#include "src/device/call_refusal.hpp"

namespace tellune::agents {

// Local agent sessions are not part of this build yet: every operation is refused.
boost::asio::awaitable<Result<boost::json::value>> handle_agent_action(framework::App,
                                                                       std::string op,
                                                                       boost::json::object,
                                                                       std::string) {
  co_return std::unexpected(device::not_supported_yet(op));
}

}  // namespace tellune::agents
