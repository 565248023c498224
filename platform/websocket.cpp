#include "platform/websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async/run_on.hpp"
#include "platform/websocket_connection.hpp"

namespace tellune::platform::websocket {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Strand = asio::strand<asio::any_io_executor>;
using boost::system::error_code;

namespace {

// Close codes an endpoint may send (RFC 6455 section 7.4).
bool is_sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

Result<void> check_options(const ConnectOptions& options) {
  for (const Header& header : options.headers) {
    if (auto checked = check_header(header.name, header.value); !checked) {
      return checked;
    }
  }
  for (const std::string& protocol : options.subprotocols) {
    if (!is_http_token(protocol)) {
      return fail("An offered subprotocol is not a valid token.");
    }
  }
  return {};
}

// True on the thread that runs `executor`'s handlers now: the socket's strand, or the executor
// of a one-thread io_context.
bool running_in_this_thread(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<Strand>())
    return strand->running_in_this_thread();
  const auto* one_thread = executor.target<asio::io_context::executor_type>();
  return one_thread != nullptr && one_thread->running_in_this_thread();
}

Result<std::unique_ptr<ssl::context>> client_tls_context(const ConnectOptions& options) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code error;
  context->set_verify_mode(ssl::verify_peer, error);
#ifdef TELLUNE_TEST_HOOKS
  if (!options.test_root_ca_pem.empty()) {
    context->add_certificate_authority(asio::buffer(options.test_root_ca_pem), error);
  } else {
    context->set_default_verify_paths(error);
  }
#else
  (void)options;
  context->set_default_verify_paths(error);
#endif
  if (error) {
    return fail("The system's certificate authorities cannot be loaded: " + error.message() + ".");
  }
  return context;
}

// Builds and opens the connection; everything here runs on `executor`.
asio::awaitable<Result<std::unique_ptr<Client::Impl>>> open_on(asio::any_io_executor executor,
                                                               Endpoint endpoint,
                                                               ConnectOptions options) {
  if (auto checked = check_options(options); !checked) {
    co_return fail(checked.error());
  }
  std::unique_ptr<Client::Impl> impl;
  if (endpoint.tls) {
    auto context = client_tls_context(options);
    if (!context) {
      co_return fail(context.error());
    }
    impl = tls_connection(executor, std::move(*context));
  } else {
    impl = plain_connection(executor);
  }
  if (auto opened = co_await impl->open(std::move(endpoint), std::move(options)); !opened) {
    co_return fail(opened.error());
  }
  co_return impl;
}

// Runs `operation` on the socket's executor: in place when the caller already runs there,
// otherwise with a hop onto it and back. Decided when called, not when awaited: every
// operation of the client is awaited at once by the coroutine that starts it, and the link's
// reader pays no coroutine of its own per message.
template <typename T>
asio::awaitable<T> on_socket(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
  if (running_in_this_thread(executor))
    return operation;
  return async::run_on(executor, std::move(operation));
}

// The caller's own strand when it runs on one, so that its operations need no hop; otherwise
// a new strand of its executor.
Strand strand_for(const asio::any_io_executor& executor) {
  if (const Strand* own = executor.target<Strand>())
    return *own;
  return asio::make_strand(executor);
}

}  // namespace

Result<Endpoint> Endpoint::from_url(const url::Url& url) {
  const bool tls = url.scheme() == "wss";
  if (!tls && url.scheme() != "ws") {
    return fail("A websocket address starts with ws:// or wss://.");
  }
  std::string host = url.hostname();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::uint16_t port = url.port_number().value_or(tls ? 443 : 80);
  return Endpoint{tls, std::move(host), port, url.pathname() + url.search()};
}

asio::awaitable<Result<Client>> Client::connect(Endpoint endpoint, ConnectOptions options) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const bool one_thread =
      options.one_thread && caller.target<asio::io_context::executor_type>() != nullptr;
  const asio::any_io_executor executor =
      one_thread ? caller : asio::any_io_executor(strand_for(caller));
  auto opening = open_on(executor, std::move(endpoint), std::move(options));
  auto impl = co_await on_socket(executor, std::move(opening));
  if (!impl) {
    co_return fail(impl.error());
  }
  co_return Client(std::move(*impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Client::abort() {
  asio::post(impl_->executor, [impl = impl_] { impl->abort(); });
}
std::uint64_t Client::sent_bytes() const {
  return impl_->sent_bytes();
}

void Client::hold_idle_timeout(bool held) {
  impl_->hold_idle_timeout(held);
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::any_io_executor Client::executor() const {
  return impl_->executor;
}

const std::string& Client::subprotocol() const {
  return impl_->subprotocol;
}

namespace {

// A lent message as an owned one: its bytes copied out of the read buffer.
struct CopyOut {
  Incoming operator()(const TextOf<std::string_view>& text) const {
    return Text{std::string(text.data)};
  }
  Incoming operator()(const BinaryOf<std::string_view>& binary) const {
    return Binary{std::string(binary.data)};
  }
  Incoming operator()(Closed closed) const { return closed; }
  Incoming operator()(Ended ended) const { return ended; }
  Incoming operator()(const OversizedOf<std::string_view>& piece) const {
    return Oversized{std::string(piece.data), piece.last};
  }
};

}  // namespace

asio::awaitable<Result<Incoming>> Client::read() {
  Result<LentIncoming> lent = co_await read_lent();
  if (!lent) {
    co_return fail(lent.error());
  }
  co_return std::visit(CopyOut{}, std::move(*lent));
}

asio::awaitable<Result<LentIncoming>> Client::read_lent() {
  return on_socket(impl_->executor, impl_->read());
}

asio::awaitable<Result<void>> Client::send_text(std::string_view text) {
  return on_socket(impl_->executor, impl_->send_texts({text}));
}

asio::awaitable<Result<void>> Client::send_texts(std::span<const std::string> texts) {
  return on_socket(impl_->executor,
                   impl_->send_texts(std::vector<std::string_view>(texts.begin(), texts.end())));
}

asio::awaitable<Result<void>> Client::ping() {
  return on_socket(impl_->executor, impl_->ping());
}

asio::awaitable<Result<void>> Client::close(std::uint16_t code, std::string_view reason) {
  if (!is_sendable_close_code(code)) {
    co_return fail("The close code " + std::to_string(code) + " cannot be sent.");
  }
  if (reason.size() > 123) {
    co_return fail("A close reason holds at most 123 bytes.");
  }
  co_return co_await on_socket(impl_->executor, impl_->close(code, reason));
}

}  // namespace tellune::platform::websocket
