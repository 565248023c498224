#include <memory>
#include <utility>

#include "platform/websocket_connection.hpp"
#include "platform/websocket_stream.hpp"

namespace tellune::platform::websocket {

std::unique_ptr<Client::Impl> plain_connection(const boost::asio::any_io_executor& executor) {
  return std::make_unique<stream::Connection<false>>(executor, nullptr);
}

}  // namespace tellune::platform::websocket
