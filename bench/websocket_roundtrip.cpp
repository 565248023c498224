// Round trips of one text message over the websocket client to an echo server on loopback,
// many per case: 200 B (a device-link frame), 16 KiB (where a delayed acknowledgement would
// show) and 450 KiB (a screenshot result). Each iteration is one round trip; p50_us and p99_us
// are over all of them. The client is opened and used as the device link uses it: from the one
// thread that runs its io_context (no strand, so no hop per operation), each message read lent.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using tellune::platform::websocket::Client;
using tellune::platform::websocket::ConnectOptions;
using tellune::platform::websocket::Endpoint;

// Echoes every message of one connection, on a thread of its own.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      tcp::socket socket = acceptor_.accept();
      socket.set_option(tcp::no_delay(true));
      beast::websocket::stream<tcp::socket> ws(std::move(socket));
      ws.read_message_max(64 * 1024 * 1024);
      ws.write_buffer_bytes(64 * 1024);
      ws.auto_fragment(false);
      boost::system::error_code error;
      ws.accept(error);
      beast::flat_buffer buffer;
      while (!error) {
        buffer.clear();
        ws.read(buffer, error);
        if (!error) {
          ws.text(ws.got_text());
          ws.write(buffer.data(), error);
        }
      }
    });
  }
  ~EchoServer() { thread_.join(); }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

void BM_WebsocketRoundTrip(benchmark::State& state) {
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  asio::io_context io;
  std::optional<Client> client;
  {
    EchoServer server;
    ConnectOptions options;
    options.one_thread = true;
    auto connected =
        run(io, Client::connect(Endpoint{false, "127.0.0.1", server.port(), "/"}, options));
    if (!connected) {
      state.SkipWithError(connected.error().message.c_str());
      return;
    }
    client.emplace(std::move(*connected));
    std::vector<double> micros;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = run(io, [&]() -> asio::awaitable<bool> {
        auto sent = co_await client->send_text(message);
        auto echoed = co_await client->read_lent();
        co_return sent&& echoed;
      }());
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!ok) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
    std::ranges::sort(micros);
    if (!micros.empty()) {
      state.counters["p50_us"] = micros[micros.size() / 2];
      state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    run(io, client->close(1000, ""));
    client.reset();
  }
}

BENCHMARK(BM_WebsocketRoundTrip)
    ->Arg(200)
    ->Arg(16 * 1024)
    ->Arg(450 * 1024)
    ->MinTime(1.0)
    ->UseRealTime();

}  // namespace
