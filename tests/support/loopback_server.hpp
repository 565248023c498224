#pragma once

// A TCP server on 127.0.0.1 at a port of the system's choosing, optionally speaking TLS, that
// hands every accepted connection to a test's handler on a thread of its own. Handlers use
// plain blocking calls; destroying the server shuts every connection down, which makes a
// handler's blocked read or write fail, and joins all threads.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "tests/support/test_certificates.hpp"

namespace tellune::testing {

using Tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<Tcp::socket>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One accepted connection, after its TLS handshake when the server speaks TLS.
class Connection {
 public:
  explicit Connection(std::variant<Tcp::socket, TlsStream> stream) : stream_(std::move(stream)) {}

  // Calls `f` with the concrete stream (`Tcp::socket&` or `TlsStream&`).
  template <typename F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), stream_);
  }

  Tcp::socket& socket();

  // The next HTTP request, or nothing when the peer closed or sent something unreadable.
  std::optional<HttpRequest> read_request();
  // Writes raw bytes; false when the connection is gone.
  bool write(std::string_view bytes);
  // Writes a complete answer with the given status, extra header lines ("Name: value\r\n"
  // each) and body, with its Content-Length.
  bool answer(int status, std::string_view body, std::string_view header_lines = {});
  // Reads and drops whatever arrives until the peer closes or the server stops.
  void hold();

  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  std::variant<Tcp::socket, TlsStream> stream_;
  boost::beast::flat_buffer buffer_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Connection&)>;

  // Starts listening at once. With `tls`, every connection first completes a TLS handshake
  // with that certificate; a failed handshake is counted and the handler not called.
  explicit LoopbackServer(Handler handler, std::optional<CertificateAndKey> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  // "{scheme}://{host}:{port}{path}".
  std::string url(std::string_view scheme, std::string_view path = "/",
                  std::string_view host = "127.0.0.1") const;

  int accepted() const { return accepted_; }
  int failed_handshakes() const { return failed_handshakes_; }

 private:
  void accept_loop();
  void serve(Tcp::socket socket);

  Handler handler_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ssl::context> tls_;
  Tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::atomic<int> failed_handshakes_ = 0;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::list<int> open_fds_;
  std::list<std::thread> threads_;
  std::thread acceptor_thread_;
};

// "http://127.0.0.1:{port}/" at a port where nothing listens (that of a server just gone):
// connecting to it is refused at once.
std::string closed_loopback_url();

// A listening socket on 127.0.0.1 that never accepts, with its queue already full, so that a
// further connect neither succeeds nor fails until it times out.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  unsigned short port() const { return port_; }

 private:
  int listener_ = -1;
  std::list<int> fillers_;
  unsigned short port_ = 0;
};

// Sets an environment variable for the lifetime of the object, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tellune::testing
