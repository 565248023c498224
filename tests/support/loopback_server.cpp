#include "tests/support/loopback_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tellune::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

Tcp::socket& Connection::socket() {
  return visit([](auto& stream) -> Tcp::socket& {
    if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, Tcp::socket>) {
      return stream;
    } else {
      return stream.next_layer();
    }
  });
}

std::optional<HttpRequest> Connection::read_request() {
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code error;
  visit([&](auto& stream) { http::read(stream, buffer_, parser, error); });
  if (error) {
    return std::nullopt;
  }
  return parser.release();
}

bool Connection::write(std::string_view bytes) {
  boost::system::error_code error;
  visit([&](auto& stream) { asio::write(stream, asio::buffer(bytes), error); });
  return !error;
}

bool Connection::answer(int status, std::string_view body, std::string_view header_lines) {
  return write("HTTP/1.1 " + std::to_string(status) +
               " Test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               std::string(header_lines) + "\r\n" + std::string(body));
}

void Connection::hold() {
  char scratch[4096];
  boost::system::error_code error;
  while (!error) {
    visit([&](auto& stream) { stream.read_some(asio::buffer(scratch), error); });
  }
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<CertificateAndKey> tls)
    : handler_(std::move(handler)), acceptor_(io_) {
  if (tls) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(tls->certificate_pem));
    tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  const Tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

std::string LoopbackServer::url(std::string_view scheme, std::string_view path,
                                std::string_view host) const {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    boost::system::error_code error;
    Tcp::socket socket = acceptor_.accept(error);
    if (error) {
      if (stopping_) {
        return;
      }
      continue;
    }
    ++accepted_;
    socket.set_option(Tcp::no_delay(true));
    std::lock_guard lock(mutex_);
    open_fds_.push_back(socket.native_handle());
    threads_.emplace_back(
        [this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
  }
}

void LoopbackServer::serve(Tcp::socket socket) {
  // The descriptor leaves the shutdown list while its socket still holds it, so that a number
  // reused by a later connection is never shut down by mistake.
  const int fd = socket.native_handle();
  auto unlist = [&] {
    std::lock_guard lock(mutex_);
    open_fds_.remove(fd);
  };
  if (!tls_) {
    Connection connection(std::move(socket));
    handler_(connection);
    unlist();
    return;
  }
  TlsStream stream(std::move(socket), *tls_);
  boost::system::error_code error;
  stream.handshake(asio::ssl::stream_base::server, error);
  if (error) {
    ++failed_handshakes_;
    unlist();
    return;
  }
  Connection connection(std::move(stream));
  handler_(connection);
  unlist();
}

std::string closed_loopback_url() {
  unsigned short port = 0;
  {
    LoopbackServer gone([](Connection&) {});
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

StalledListener::StalledListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("stalled listener: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Fill the accept queue: connects complete until it is full; after that they hang.
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) {
    ::close(fd);
  }
  ::close(listener_);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tellune::testing
