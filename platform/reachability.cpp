#include "platform/reachability.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/blocking_call.hpp"
#include "platform/localhost.hpp"

namespace tellune::platform {

namespace {

using tcp = boost::asio::ip::tcp;

constexpr auto kConnectLimit = std::chrono::seconds(1);
constexpr auto kAnswerLimit = std::chrono::seconds(2);

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kPorts{{
      {"http", 80},
      {"https", 443},
      {"ws", 80},
      {"wss", 443},
      {"ftp", 21},
  }};
  for (const auto& [name, port] : kPorts) {
    if (name == scheme) {
      return port;
    }
  }
  return std::nullopt;
}

std::vector<tcp::endpoint> resolve(const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  if (is_localhost_name(host)) {
    for (const auto& address : localhost_addresses()) {
      out.emplace_back(address, port);
    }
    return out;
  }
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code error;
  for (const auto& entry : resolver.resolve(host, std::to_string(port), error)) {
    out.push_back(entry.endpoint());
  }
  return out;
}

// One TCP connect, given up after `kConnectLimit`; the connection is closed at once.
bool connects(const tcp::endpoint& endpoint) {
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  bool connected = ::connect(fd, endpoint.data(), endpoint.size()) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    const int limit = std::chrono::milliseconds(kConnectLimit).count();
    int error = 0;
    socklen_t size = sizeof error;
    connected = ::poll(&waiting, 1, limit) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

void probe_connect_thread(std::string host, std::uint16_t port, std::promise<bool> answer) {
  bool connected = false;
  for (const tcp::endpoint& endpoint : resolve(host, port)) {
    if (connects(endpoint)) {
      connected = true;
      break;
    }
  }
  answer.set_value(connected);
}

}  // namespace

Result<void> probe_server_reachable(const url::Url& url) {
  async::assert_blocking_allowed("A reachability probe");
  std::string host = url.hostname();
  if (host.empty()) {
    return fail(url.href() + " names no host.");
  }
  if (host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::optional<std::uint16_t> port =
      url.port_number() ? url.port_number() : default_port(url.scheme());
  if (!port) {
    return fail(url.href() + " names no port.");
  }
  std::promise<bool> answer;
  std::future<bool> connected = answer.get_future();
  // Detached: a resolver or connect that outlasts the wait finishes on its own, and its late
  // answer goes nowhere.
  std::thread(probe_connect_thread, std::move(host), *port, std::move(answer)).detach();
  if (connected.wait_for(kAnswerLimit) == std::future_status::ready && connected.get()) {
    return {};
  }
  return fail("Không kết nối được tới " + url.href() +
              ". Hãy kiểm tra mạng rồi thử lại, hoặc đổi địa chỉ máy chủ.");
}

}  // namespace tellune::platform
