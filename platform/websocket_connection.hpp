#pragma once

// The connection behind a websocket `Client`, over plain TCP or over TLS. Each kind
// instantiates Beast's whole stream over its own layers, which takes long to compile, so each
// is compiled in a file of its own and both at once. Only the client's own files include this.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/websocket.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tellune::platform::websocket {

// The connection behind a `Client`, on its socket's executor (a strand, or a one-thread
// executor). The public operations hop onto it before they touch the stream.
struct Client::Impl {
  explicit Impl(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}
  virtual ~Impl() = default;

  virtual boost::asio::awaitable<Result<void>> open(Endpoint endpoint, ConnectOptions options) = 0;
  virtual boost::asio::awaitable<Result<LentIncoming>> read() = 0;
  virtual boost::asio::awaitable<Result<void>> send_texts(std::vector<std::string_view> texts) = 0;
  virtual boost::asio::awaitable<Result<void>> ping() = 0;
  virtual boost::asio::awaitable<Result<void>> close(std::uint16_t code,
                                                     std::string_view reason) = 0;
  virtual void abort() = 0;
  virtual std::uint64_t sent_bytes() const = 0;
  virtual void hold_idle_timeout(bool held) = 0;

  boost::asio::any_io_executor executor;
  std::string subprotocol;
};

// A connection over plain TCP, not yet open.
std::unique_ptr<Client::Impl> plain_connection(const boost::asio::any_io_executor& executor);
// A connection over TLS that checks the server against `context`, not yet open.
std::unique_ptr<Client::Impl> tls_connection(const boost::asio::any_io_executor& executor,
                                             std::unique_ptr<boost::asio::ssl::context> context);

}  // namespace tellune::platform::websocket
