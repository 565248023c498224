#include <memory>
#include <utility>

#include "platform/websocket_connection.hpp"
#include "platform/websocket_stream.hpp"

namespace tellune::platform::websocket {

std::unique_ptr<Client::Impl> tls_connection(const boost::asio::any_io_executor& executor,
                                             std::unique_ptr<boost::asio::ssl::context> context) {
  return std::make_unique<stream::Connection<true>>(executor, std::move(context));
}

}  // namespace tellune::platform::websocket
