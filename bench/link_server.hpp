#pragma once

// The server's side of a benchmarked device link, and a headless application linked to it: the
// real websocket client, the link's frame loop, its table of running calls, the dispatcher and
// the result queue, against a Beast server on loopback that plays the server's side.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/async/runtime.hpp"
#include "bench/link_client.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/credential_store.hpp"
#include "shell_core/endpoints.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/shell/app_assembly.hpp"

namespace tellune::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What one round of calls gave: each call's latency in microseconds, or why the round failed.
struct Round {
  std::vector<double> micros;
  std::string error;
};

// The server's side of one device link, on a thread of its own: accepts one connection and
// selects the "device" subprotocol, waits for the hello, then sends rounds of calls when asked
// and matches each result to its call. Pings need no answer: the websocket answers the
// client's control pings itself, and a ping frame of the link is only read.
class LinkServer {
 public:
  LinkServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Ends the connection if it is still open and waits for the thread.
  ~LinkServer() {
    close();
    thread_.join();
  }
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // True once the hello has arrived; false when the connection ended first.
  bool wait_hello() { return hello_.get_future().get(); }

  // Sends `count` calls of `op` with fresh ids, all at once, and answers once every result is
  // in.
  Round round(int count, std::string op = "system.info") {
    std::promise<Round> done;
    std::future<Round> answer = done.get_future();
    asio::post(io_, [this, count, op = std::move(op), done = std::move(done)]() mutable {
      round_.emplace(std::move(done));
      if (!open_) {
        finish_round("the connection is not open");
        return;
      }
      asio::co_spawn(io_, send_calls(count, std::move(op)), asio::detached);
    });
    return answer.get();
  }

  // Sends a close frame with code 1000, once; the thread ends with the connection.
  void close() {
    asio::post(io_, [this] {
      acceptor_.close();
      if (open_ && !closing_) {
        closing_ = true;
        asio::co_spawn(io_, send_close(), asio::detached);
      }
    });
  }

 private:
  asio::awaitable<void> serve() {
    boost::system::error_code error;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      socket.set_option(tcp::no_delay(true));
      ws_.emplace(std::move(socket));
      ws_->set_option(
          beast::websocket::stream_base::decorator([](beast::websocket::response_type& answer) {
            answer.set(beast::http::field::sec_websocket_protocol, "device");
          }));
      co_await ws_->async_accept(asio::redirect_error(asio::use_awaitable, error));
    }
    open_ = !error;
    beast::flat_buffer buffer;
    while (open_) {
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
      if (error)
        break;
      take(beast::buffers_to_string(buffer.data()), Clock::now());
      buffer.clear();
    }
    open_ = false;
    if (!hello_seen_)
      hello_.set_value(false);
    finish_round("the connection ended: " + error.message());
  }

  void take(const std::string& text, Clock::time_point arrived) {
    try {
      take_frame(text, arrived);
    } catch (const std::exception&) {
      finish_round("an unreadable frame came: " + text);
    }
  }

  void take_frame(const std::string& text, Clock::time_point arrived) {
    const json::object frame = json::parse(text).as_object();
    const json::string& type = frame.at("type").as_string();
    if (type == "hello" && !hello_seen_) {
      hello_seen_ = true;
      hello_.set_value(true);
    }
    if (type != "result")
      return;
    const auto call = sent_.find(std::string(frame.at("id").as_string()));
    if (call == sent_.end()) {
      finish_round("a result came for no call: " + text);
      return;
    }
    if (!frame.at("ok").as_bool()) {
      finish_round("a call failed: " + text);
      return;
    }
    micros_.push_back(std::chrono::duration<double, std::micro>(arrived - call->second).count());
    sent_.erase(call);
    if (sent_.empty())
      finish_round({});
  }

  asio::awaitable<void> send_calls(int count, std::string op) {
    for (int i = 0; i < count && open_; ++i) {
      std::string id = "c" + std::to_string(next_id_++);
      const std::string text =
          R"({"type":"call","id":")" + id + R"(","op":")" + op + R"(","args":{}})";
      sent_.emplace(std::move(id), Clock::now());
      boost::system::error_code error;
      co_await ws_->async_write(asio::buffer(text),
                                asio::redirect_error(asio::use_awaitable, error));
      if (error)
        finish_round("a call could not be sent: " + error.message());
    }
  }

  asio::awaitable<void> send_close() {
    boost::system::error_code error;
    co_await ws_->async_close(beast::websocket::close_code::normal,
                              asio::redirect_error(asio::use_awaitable, error));
  }

  // Answers the round under way, if any; an error fails it.
  void finish_round(std::string error) {
    if (!round_)
      return;
    Round round;
    round.error = std::move(error);
    if (round.error.empty())
      round.micros = std::move(micros_);
    round_->set_value(std::move(round));
    round_.reset();
    micros_.clear();
    sent_.clear();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<beast::websocket::stream<tcp::socket>> ws_;
  bool open_ = false;
  bool closing_ = false;
  std::promise<bool> hello_;
  bool hello_seen_ = false;
  std::optional<std::promise<Round>> round_;
  // The send time of every call of the round still without its result, by id.
  std::unordered_map<std::string, Clock::time_point> sent_;
  std::vector<double> micros_;
  long next_id_ = 0;
  std::thread thread_;
};

// A headless application with what the link needs, on a runtime sized as the program's,
// linked to a LinkServer until it goes. `error` tells why it could not be set up.
class LinkedApp {
 public:
  LinkedApp() {
    auto created =
        framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(), {});
    if (!created) {
      error = created.error().message;
      return;
    }
    app.emplace(std::move(*created));
    app->manage(app::AsyncRuntime{runtime_});
    app->manage(app::Device(std::make_shared<platform::MemoryCredentialStore>()));
    app::register_upward_hooks(*app, shell::application_hooks());
    shell::manage_subsystem_states(*app);
    server_.emplace();
    const std::string base = "//127.0.0.1:" + std::to_string(server_->port()) + "/";
    auto endpoints = shell_core::check_server_endpoints({"http:" + base, "ws:" + base});
    std::promise<device::LinkEnd> ended;
    link_end_ = ended.get_future();
    asio::co_spawn(runtime_->executor(), connect_and_serve(*app, std::move(*endpoints)),
                   [ended = std::move(ended)](std::exception_ptr, device::LinkEnd end) mutable {
                     ended.set_value(std::move(end));
                   });
    if (!server_->wait_hello())
      error = "the link sent no hello";
  }
  // The server's close ends the link; the application goes only after it.
  ~LinkedApp() {
    if (!app)
      return;
    server_.reset();
    link_end_.wait();
    app::release_application(app, runtime_);
  }
  LinkedApp(const LinkedApp&) = delete;
  LinkedApp& operator=(const LinkedApp&) = delete;

  LinkServer& server() { return *server_; }

  std::string error;
  std::optional<framework::App> app;

 private:
  std::shared_ptr<async::Runtime> runtime_ = std::make_shared<async::Runtime>();
  std::optional<LinkServer> server_;
  std::future<device::LinkEnd> link_end_;
};

}  // namespace tellune::bench
