#pragma once

// The websocket client (Boost.Beast), for `ws` and `wss` addresses: the device link and the
// DevTools channel of local browsers.
//
// What it always does, whatever the caller asks: `TCP_NODELAY` on the socket; no
// permessage-deflate; whole messages sent as single text frames; no `Origin`, `User-Agent` or
// other header beyond the upgrade's own and the caller's; a `localhost` name only ever reaches
// 127.0.0.1 or ::1 (platform/localhost.hpp). For `wss`: the system's certificate authorities,
// peer verification, host-name verification and SNI, all set here explicitly. The peer's pings
// are answered by the client itself.
//
// Every operation is a coroutine that may be awaited from any executor. The client runs its
// socket on a strand: the connecting coroutine's own when it runs on one (its operations then
// run in place, with no hop), otherwise a strand of its own; or, when the caller says that the
// connecting coroutine runs on a one-thread io_context, on that executor itself, which keeps
// the socket's handlers apart with no strand between them. One read may be outstanding while
// a send, ping or close runs; only one read and one write (send, ping or close) may be
// outstanding at a time. The texts given to a send are read in place: they must stay alive
// until the send has completed.
// Cancelling an operation that is under way leaves the connection unusable; `abort()` ends the
// connection at once from anywhere.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "platform/header_check.hpp"

namespace tellune::platform::websocket {

// Where to connect.
struct Endpoint {
  // `wss`: TLS.
  bool tls = false;
  // A name or an address literal (IPv6 without brackets).
  std::string host;
  std::uint16_t port = 0;
  // The request target: path and query, starting with "/".
  std::string target = "/";

  // The endpoint of a `ws` or `wss` URL: its host, its port (else 80 or 443) and its path and
  // query (the fragment is never sent).
  static Result<Endpoint> from_url(const url::Url& url);
};

struct ConnectOptions {
  // Offered in `Sec-WebSocket-Protocol`, in this order. When any are offered the answer must
  // select one of them; when none are, it must select none.
  std::vector<std::string> subprotocols;
  // Sent with the upgrade request, in this order; checked like HTTP headers.
  std::vector<Header> headers;
  // The largest message accepted from the peer; none keeps Beast's default (16 MiB).
  std::optional<std::size_t> max_message_size;
  // With `max_message_size`: a larger message neither fails the read nor ends the connection;
  // it comes in pieces instead (`Oversized`), so that the reader can answer it and go on.
  bool oversized_in_pieces = false;
  // Resolving the name and opening the TCP connection.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // The TLS negotiation (`wss` only).
  std::chrono::milliseconds tls_timeout = std::chrono::seconds(15);
  // The upgrade handshake, and later the closing handshake.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(15);
  // Once open: a read fails when nothing at all (no message, no control frame) arrived for this
  // long; after half of it without anything, a ping goes out to draw the peer's pong. None: a
  // silent peer may hold a read for ever.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The connecting coroutine runs on an io_context that runs on one thread only: the socket
  // then runs on its executor as it is, with no strand (a strand's hand-offs cost more than a
  // small message). Ignored when that executor is not an io_context's.
  bool one_thread = false;
#ifdef TELLUNE_TEST_HOOKS
  // Test builds only: the PEM certificate authority the peer must chain to, in place of the
  // system's. Verification itself is never turned off.
  std::string test_root_ca_pem;
#endif
};

// What a read gives. A message's bytes are owned (`std::string`), or lent by read_lent()
// (`std::string_view` into the client's kept read buffer, valid until the next read).
template <typename Bytes>
struct TextOf {
  Bytes data;
};
template <typename Bytes>
struct BinaryOf {
  Bytes data;
};
using Text = TextOf<std::string>;
using Binary = BinaryOf<std::string>;
// A piece of a message over the size limit (ConnectOptions::oversized_in_pieces), one per
// read, in order: the first holds the message's first bytes, up to one past the limit, each
// later one what follows (at most kOversizedPieceBytes); `last` marks the one that ends the
// message. Nothing of it is kept after its read.
template <typename Bytes>
struct OversizedOf {
  Bytes data;
  bool last = false;
};
inline constexpr std::size_t kOversizedPieceBytes = 1024 * 1024;
using Oversized = OversizedOf<std::string>;
// The peer sent a close frame (answered by the client); `code` is absent when the frame named
// none.
struct Closed {
  std::optional<std::uint16_t> code;
  std::string reason;
};
// The connection ended without a close frame.
struct Ended {};
template <typename Bytes>
using IncomingOf = std::variant<TextOf<Bytes>, BinaryOf<Bytes>, Closed, Ended, OversizedOf<Bytes>>;
using Incoming = IncomingOf<std::string>;
using LentIncoming = IncomingOf<std::string_view>;

// An open websocket. Destroying it drops the connection without a closing handshake.
class Client {
 public:
  // Resolves, connects, negotiates TLS for `wss` and performs the upgrade handshake, each
  // within its time-out. A failure names the step and the reason.
  static boost::asio::awaitable<Result<Client>> connect(Endpoint endpoint, ConnectOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The executor the socket runs on (its strand, or the one-thread executor): operations
  // awaited there run in place.
  boost::asio::any_io_executor executor() const;

  // The subprotocol the server selected, empty when none was offered.
  const std::string& subprotocol() const;

  // The next message, a close frame, or the end of the connection. A message over the size
  // limit fails the read, or comes in pieces when the connection was opened for them.
  boost::asio::awaitable<Result<Incoming>> read();
  // The same, with a message's bytes lent instead of copied out: a reader that takes each
  // message before its next read (a parser reading in place) pays no copy of a large one.
  boost::asio::awaitable<Result<LentIncoming>> read_lent();
  // Sends one text message.
  boost::asio::awaitable<Result<void>> send_text(std::string_view text);
  // Sends each text as one text message, in order, as one write: a sender with several
  // messages ready pays the hop onto the client's executor once. Stops at the first that
  // fails.
  boost::asio::awaitable<Result<void>> send_texts(std::span<const std::string> texts);
  // Sends a ping with an empty payload.
  boost::asio::awaitable<Result<void>> ping();
  // Sends a close frame with `code` (1000-4999, not a reserved one) and `reason` (at most 123
  // bytes) and waits for the peer's close frame within the handshake time-out.
  boost::asio::awaitable<Result<void>> close(std::uint16_t code, std::string_view reason);
  // Drops the connection without a closing handshake: an outstanding read or write ends with an
  // error, later ones fail. Callable from any thread, also while an operation is under way.
  void abort();

  // The bytes handed to the connection so far, frames and their headers: a writer that is
  // waiting learns from it whether the peer still takes anything. On the socket's executor.
  std::uint64_t sent_bytes() const;
  // While held, the idle time-out does not run (ConnectOptions::idle_timeout): a reader that
  // stops reading on purpose would otherwise see the connection end for the quiet it made
  // itself. The next read after it is let go again starts the time-out afresh. On the socket's
  // executor.
  void hold_idle_timeout(bool held);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  // Shared with an abort that waits for the socket's executor.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tellune::platform::websocket
