#pragma once

// The websocket stream of a connection, as a template over TLS or plain TCP: Beast's stream
// over a layer that holds small writes back, with the steps of opening a connection. Included
// only by the two files that instantiate it, one kind each.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/localhost.hpp"
#include "platform/websocket_connection.hpp"

namespace tellune::platform::websocket::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

inline bool is_timeout(const error_code& error) {
  return error == beast::error::timeout || error == asio::error::timed_out;
}

inline bool is_address_literal(const std::string& host) {
  error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

// The `Host` header: the port only when it is not the scheme's default.
inline std::string host_header(const Endpoint& endpoint) {
  std::string host =
      endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  const std::uint16_t default_port = endpoint.tls ? 443 : 80;
  return endpoint.port == default_port ? host : host + ":" + std::to_string(endpoint.port);
}

// The subprotocol check Beast leaves to its caller. The texts never repeat the offered values,
// since one of them may carry a credential.
inline Result<std::string> selected_subprotocol(const ws::response_type& answer,
                                                const std::vector<std::string>& offered) {
  const std::string selected(answer[beast::http::field::sec_websocket_protocol]);
  if (offered.empty()) {
    if (!selected.empty()) {
      return fail("The server selected a subprotocol although none was offered.");
    }
    return selected;
  }
  if (selected.empty()) {
    return fail("The server selected none of the offered subprotocols.");
  }
  if (std::ranges::find(offered, selected) == offered.end()) {
    return fail("The server selected a subprotocol that was not offered.");
  }
  return selected;
}

// Opens `socket` anew for `protocol`, closed on exec from the start: a program this one starts
// (the web views' own processes) must not inherit the connection. A copy held there would keep
// it open past its close here, so the peer would see no end until that program ends, and a
// process that shows web pages would hold an authenticated connection.
inline error_code open_close_on_exec(tcp::socket& socket, const tcp& protocol) {
  error_code error;
  socket.close(error);
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    return error_code(errno, boost::system::system_category());
  }
  socket.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
  }
  return error;
}

// A message this large goes out on its own write, with only what was held before it.
constexpr std::size_t kHeldMessageBytes = 16 * 1024;
// Held bytes kept from one run to the next; a larger run gives its memory back.
constexpr std::size_t kKeptHeldBytes = 1024 * 1024;

// The layer under the websocket stream: it passes everything through, except that while it
// holds, the bytes written through it are kept and reported written at once; the next write
// made while it does not hold carries them ahead of its own. A run of small messages then
// costs one system call, and the peer wakes once for it, instead of once per message. The
// held bytes always leave inside a write of the websocket's own, which keeps every write of
// the connection (pongs and close frames included) in order and never overlapping.
// While it holds, a write may also be synchronous: it only copies, so it never blocks, and it
// costs none of the hand-off an asynchronous completion does. That is only sound while no
// write of the layer below is under way (a pong the websocket answers by itself, say): held
// bytes must never leave in the middle of another frame. Synchronous reads, and synchronous
// writes while it does not hold, are refused.
template <typename Next>
class HeldWrites {
 public:
  using executor_type = typename Next::executor_type;

  template <typename... Args>
  explicit HeldWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  void hold(bool on) { holding_ = on; }
  // A write of the layer below is under way.
  bool writing() const { return kept_->writing; }
  // The bytes the layer below has taken.
  std::uint64_t written() const { return kept_->written; }

  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& error) {
    if (!holding_) {
      error = asio::error::operation_not_supported;
      return 0;
    }
    error = {};
    return keep(buffers);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code error;
    const std::size_t size = write_some(buffers, error);
    if (error)
      throw boost::system::system_error(error);
    return size;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers&, error_code& error) {
    error = asio::error::operation_not_supported;
    return 0;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers&) {
    throw boost::system::system_error(asio::error::operation_not_supported);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // The call names `this`, which clang 16 otherwise takes for an unused capture.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          this->write_some(buffers, std::move(handler));
        },
        token, buffers);
  }

 private:
  // What a write under way uses: shared with its completion, which may come after the stream
  // is gone (a dropped connection's writes end with an error later).
  struct Kept {
    std::string held;
    bool writing = false;
    std::uint64_t written = 0;

    void release_held() {
      held.clear();
      if (held.capacity() > kKeptHeldBytes) {
        std::string().swap(held);
      }
    }
  };

  template <typename Buffers, typename Handler>
  void write_some(const Buffers& buffers, Handler handler) {
    const std::size_t size = asio::buffer_size(buffers);
    if (holding_) {
      keep(buffers);
      asio::post(next_.get_executor(),
                 beast::bind_front_handler(std::move(handler), error_code{}, size));
      return;
    }
    // The websocket's operation keeps its executor and its cancellation on the way down.
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    const bool carries = !kept_->held.empty();
    kept_->writing = true;
    auto done = [kept = kept_, carries, size, handler = std::move(handler)](
                    error_code error, std::size_t written) mutable {
      kept->writing = false;
      kept->written += written;
      if (!carries) {
        std::move(handler)(error, written);
        return;
      }
      kept->release_held();
      std::move(handler)(error, error ? 0 : size);
    };
    auto token = asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(done)));
    if (carries) {
      asio::async_write(next_, beast::buffers_cat(asio::buffer(kept_->held), buffers),
                        std::move(token));
    } else {
      next_.async_write_some(buffers, std::move(token));
    }
  }

  template <typename Buffers>
  std::size_t keep(const Buffers& buffers) {
    std::string& held = kept_->held;
    const std::size_t size = asio::buffer_size(buffers);
    const std::size_t at = held.size();
    held.resize(at + size);
    asio::buffer_copy(asio::buffer(held.data() + at, size), buffers);
    return size;
  }

  Next next_;
  bool holding_ = false;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

// The websocket's closing handshake tears down the layer below this one.
template <typename Next>
void teardown(beast::role_type role, HeldWrites<Next>& stream, error_code& error) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <typename Next, typename Handler>
void async_teardown(beast::role_type role, HeldWrites<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Ends what runs on `socket` once `deadline` passes, by closing the socket, unless it was
// disarmed first. A time-out only the opening steps need: the socket itself then carries none
// of a timed stream's bookkeeping on every read and write of the open connection.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, tcp::socket& socket,
           std::chrono::steady_clock::time_point deadline)
      : timer_(executor, deadline) {
    // The expiry may already be on its way when the step ends: the shared state tells it
    // that the socket is no longer its to close.
    timer_.async_wait([state = state_, &socket](error_code error) {
      if (error || !state->armed)
        return;
      state->passed = true;
      error_code ignored;
      socket.close(ignored);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  void disarm() {
    state_->armed = false;
    timer_.cancel();
  }
  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool armed = true;
    bool passed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

// The stream runs on the socket's executor: a strand, or the executor of a one-thread
// io_context itself.
template <bool kTls>
class Connection final : public Client::Impl {
  using Tcp = tcp::socket;
  using Next = HeldWrites<std::conditional_t<kTls, ssl::stream<Tcp>, Tcp>>;

 public:
  Connection(const asio::any_io_executor& executor, std::unique_ptr<ssl::context> context)
      : Client::Impl(executor), context_(std::move(context)), stream_(make_stream(executor)) {}

  asio::awaitable<Result<void>> open(Endpoint endpoint, ConnectOptions options) override {
    if (auto connected = co_await connect_tcp(endpoint, options.connect_timeout); !connected) {
      co_return connected;
    }
    if constexpr (kTls) {
      if (auto negotiated = co_await negotiate_tls(endpoint.host, options.tls_timeout);
          !negotiated) {
        co_return negotiated;
      }
    }
    co_return co_await upgrade(endpoint, options);
  }

  asio::awaitable<Result<LentIncoming>> read() override {
    return oversized_in_pieces_ ? read_within_limit() : read_whole();
  }

  asio::awaitable<Result<void>> send_texts(std::vector<std::string_view> texts) override {
    stream_.text(true);
    // Small messages sent together leave together, in one write of the socket: the layer holds
    // each until the last of the run (or a large one) goes out, carrying them ahead of itself.
    // A held message is framed synchronously, unless a write of the websocket's own (a pong) is
    // still under way: the asynchronous write waits its turn.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const bool last_of_run = i + 1 == texts.size() || texts[i].size() >= kHeldMessageBytes;
      stream_.next_layer().hold(!last_of_run);
      error_code error;
      if (last_of_run || stream_.next_layer().writing()) {
        std::tie(error, std::ignore) = co_await stream_.async_write(asio::buffer(texts[i]), kToken);
      } else {
        stream_.write(asio::buffer(texts[i]), error);
      }
      if (error) {
        stream_.next_layer().hold(false);
        co_return sent(error);
      }
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> ping() override {
    auto [error] = co_await stream_.async_ping({}, kToken);
    co_return sent(error);
  }

  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(stream_).close(ignored);
  }

  std::uint64_t sent_bytes() const override { return stream_.next_layer().written(); }

  void hold_idle_timeout(bool held) override {
    if (!idle_timeout_)
      return;
    // Without an idle time-out Beast's timer ends at its next expiry; the next read arms it
    // again with the restored one.
    stream_.set_option(ws::stream_base::timeout{
        handshake_timeout_, held ? ws::stream_base::none() : *idle_timeout_, !held});
  }

  asio::awaitable<Result<void>> close(std::uint16_t code, std::string_view reason) override {
    auto [error] = co_await stream_.async_close(
        ws::close_reason(static_cast<ws::close_code>(code), reason), kToken);
    // A peer that drops the connection after the close frame has still been told.
    if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      co_return Result<void>{};
    }
    co_return sent(error);
  }

 private:
  ws::stream<Next> make_stream(const asio::any_io_executor& executor) {
    if constexpr (kTls) {
      return ws::stream<Next>(executor, *context_);
    } else {
      return ws::stream<Next>(executor);
    }
  }

  static Result<void> sent(const error_code& error) {
    if (error) {
      return fail("The websocket connection failed: " + error.message() + ".");
    }
    return {};
  }

  asio::awaitable<Result<void>> connect_tcp(const Endpoint& endpoint,
                                            std::chrono::milliseconds timeout) {
    using asio::experimental::awaitable_operators::operator||;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string where = endpoint.host + " port " + std::to_string(endpoint.port);
    std::vector<tcp::endpoint> addresses;
    if (is_localhost_name(endpoint.host)) {
      for (const auto& address : localhost_addresses()) {
        addresses.emplace_back(address, endpoint.port);
      }
    } else {
      tcp::resolver resolver(executor);
      asio::steady_timer timer(executor, deadline);
      auto outcome =
          co_await (resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), kToken) ||
                    timer.async_wait(kToken));
      if (outcome.index() == 1) {
        co_return fail("Resolving " + endpoint.host + " timed out.");
      }
      auto [error, results] = std::get<0>(std::move(outcome));
      if (error) {
        co_return fail("Cannot resolve " + endpoint.host + ": " + error.message() + ".");
      }
      for (const auto& entry : results) {
        addresses.push_back(entry.endpoint());
      }
    }
    Tcp& socket = beast::get_lowest_layer(stream_);
    Deadline bound(executor, socket, deadline);
    error_code error = asio::error::not_found;
    for (const tcp::endpoint& address : addresses) {
      error = open_close_on_exec(socket, address.protocol());
      if (!error) {
        std::tie(error) = co_await socket.async_connect(address, kToken);
      }
      if (!error || bound.passed()) {
        break;
      }
    }
    bound.disarm();
    if (bound.passed()) {
      co_return fail("Connecting to " + where + " timed out.");
    }
    if (error) {
      co_return fail("Cannot connect to " + where + ": " + error.message() + ".");
    }
    socket.set_option(tcp::no_delay(true), error);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> negotiate_tls(const std::string& host,
                                              std::chrono::milliseconds timeout) {
    ssl::stream<Tcp>& tls = stream_.next_layer().next_layer();
    if (!is_address_literal(host) &&
        SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) != 1) {
      co_return fail("The server name " + host + " cannot be sent in TLS.");
    }
    tls.set_verify_mode(ssl::verify_peer);
    // OpenSSL's own name check, so that a refusal records which check failed.
    X509_VERIFY_PARAM* checks = SSL_get0_param(tls.native_handle());
    const bool named = is_address_literal(host)
                           ? X509_VERIFY_PARAM_set1_ip_asc(checks, host.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_host(checks, host.c_str(), host.size()) == 1;
    if (!named) {
      co_return fail("The server name " + host + " cannot be checked in TLS.");
    }
    Deadline bound(executor, beast::get_lowest_layer(stream_),
                   std::chrono::steady_clock::now() + timeout);
    auto [error] = co_await tls.async_handshake(ssl::stream_base::client, kToken);
    bound.disarm();
    if (bound.passed()) {
      co_return fail("The TLS negotiation with " + host + " timed out.");
    }
    if (error) {
      co_return fail("The TLS negotiation with " + host + " failed: " + tls_refusal(tls, error) +
                     ".");
    }
    co_return Result<void>{};
  }

  // What refused the handshake: for a certificate, the check it failed (its name, its issuer,
  // its dates) in the words the HTTP client uses, otherwise the transport's description.
  static std::string tls_refusal(ssl::stream<Tcp>& tls, const error_code& error) {
    const long verified = SSL_get_verify_result(tls.native_handle());
    if (verified == X509_V_OK) {
      return error.message();
    }
    return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified);
  }

  asio::awaitable<Result<void>> upgrade(const Endpoint& endpoint, const ConnectOptions& options) {
    stream_.set_option(ws::permessage_deflate{});  // both directions off
    stream_.set_option(
        ws::stream_base::timeout{options.handshake_timeout, ws::stream_base::none(), false});
    if (options.max_message_size && options.oversized_in_pieces) {
      message_limit_ = *options.max_message_size;
      oversized_in_pieces_ = true;
      stream_.read_message_max(0);
    } else if (options.max_message_size) {
      stream_.read_message_max(*options.max_message_size);
    }
    // A message larger than this buffer goes out in frames of its size. A control frame can
    // only go out between frames, and the keep-alive ping must go out while a large message is
    // still leaving (a slow uplink, a peer reading slowly), or the idle bound ends the
    // connection before the pong can come. Client frames are masked through this buffer: a
    // larger one means fewer writes per message, a smaller one a ping sooner on a slow uplink.
    stream_.auto_fragment(true);
    stream_.write_buffer_bytes(256 * 1024);
    std::string offered;
    for (const std::string& protocol : options.subprotocols) {
      offered += (offered.empty() ? "" : ", ") + protocol;
    }
    stream_.set_option(
        ws::stream_base::decorator([headers = options.headers, offered](ws::request_type& request) {
          if (!offered.empty()) {
            request.set(beast::http::field::sec_websocket_protocol, offered);
          }
          for (const Header& header : headers) {
            request.insert(header.name, header.value);
          }
        }));
    ws::response_type answer;
    auto [error] =
        co_await stream_.async_handshake(answer, host_header(endpoint), endpoint.target, kToken);
    if (is_timeout(error)) {
      co_return fail("The websocket handshake with " + endpoint.host + " timed out.");
    }
    if (error) {
      co_return fail("The websocket handshake with " + endpoint.host +
                     " failed: " + error.message() + ".");
    }
    auto selected = selected_subprotocol(answer, options.subprotocols);
    if (!selected) {
      co_return fail(selected.error());
    }
    subprotocol = std::move(*selected);
    handshake_timeout_ = options.handshake_timeout;
    idle_timeout_ = options.idle_timeout;
    if (idle_timeout_)
      stream_.set_option(ws::stream_base::timeout{handshake_timeout_, *idle_timeout_, true});
    co_return Result<void>{};
  }

  // A whole message, which Beast bounds by the limit when there is one.
  asio::awaitable<Result<LentIncoming>> read_whole() {
    read_buffer_.clear();
    auto [error, size] = co_await stream_.async_read(read_buffer_, kToken);
    if (error)
      co_return ended_by(error);
    co_return message();
  }

  // A message up to the limit whole; a larger one a piece per read, the first up to one byte
  // past the limit. Beast itself is given no limit, which it would enforce by failing the
  // connection; each read appends a bounded amount, so a frame header announcing any length
  // makes it allocate no more than that.
  asio::awaitable<Result<LentIncoming>> read_within_limit() {
    read_buffer_.clear();
    if (within_oversized_) {
      auto [error, size] =
          co_await stream_.async_read_some(read_buffer_, kOversizedPieceBytes, kToken);
      if (error)
        co_return ended_by(error);
      co_return oversized_piece();
    }
    do {
      auto [error, size] = co_await stream_.async_read_some(
          read_buffer_, message_limit_ + 1 - read_buffer_.size(), kToken);
      if (error)
        co_return ended_by(error);
      if (read_buffer_.size() > message_limit_)
        co_return oversized_piece();
    } while (!stream_.is_message_done());
    co_return message();
  }

  std::string_view read_bytes() const {
    return {static_cast<const char*>(read_buffer_.data().data()), read_buffer_.size()};
  }

  LentIncoming message() const {
    if (stream_.got_text())
      return TextOf<std::string_view>{read_bytes()};
    return BinaryOf<std::string_view>{read_bytes()};
  }

  LentIncoming oversized_piece() {
    within_oversized_ = !stream_.is_message_done();
    return OversizedOf<std::string_view>{read_bytes(), !within_oversized_};
  }

  // How a failed read ended: the peer's close, the end of the connection, or a failure.
  Result<LentIncoming> ended_by(const error_code& error) {
    // A close frame that arrived while a write was under way can end the read with the error of
    // the teardown that followed it; the peer's close, with its code, is still what happened.
    if (error == ws::error::closed || stream_.reason().code != ws::close_code::none) {
      const ws::close_reason& reason = stream_.reason();
      Closed closed{std::nullopt, std::string(reason.reason.c_str())};
      if (reason.code != ws::close_code::none) {
        closed.code = static_cast<std::uint16_t>(reason.code);
      }
      return closed;
    }
    if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      return Ended{};
    }
    return fail("The websocket connection failed: " + error.message() + ".");
  }

  std::unique_ptr<ssl::context> context_;
  ws::stream<Next> stream_;
  // The largest message read whole, and whether a larger one comes in pieces.
  std::size_t message_limit_ = 0;
  bool oversized_in_pieces_ = false;
  // A read gave an oversized message's piece that did not end it.
  bool within_oversized_ = false;
  std::chrono::milliseconds handshake_timeout_{0};
  std::optional<std::chrono::milliseconds> idle_timeout_;
  // Kept across messages: a fresh buffer per message would fault its pages in anew each time.
  beast::flat_buffer read_buffer_;
};

}  // namespace tellune::platform::websocket::stream
