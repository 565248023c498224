#include "src/browsers/browser_operations.hpp"

#include "src/device/call_refusal.hpp"

namespace tellune::browsers {

// Browsing for agents is not part of this build yet: every operation is refused.
boost::asio::awaitable<Result<boost::json::value>> handle_browser_action(framework::App,
                                                                         std::string op,
                                                                         boost::json::object) {
  co_return std::unexpected(device::not_supported_yet(op));
}

}  // namespace tellune::browsers
