#include "platform/websocket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "tests/support/loopback_server.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::platform::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace std::chrono_literals;
using testing::Connection;
using testing::LoopbackServer;

// How the test server behaves after it has read the upgrade request.
struct Script {
  // The subprotocol it answers with; none leaves the header out.
  std::optional<std::string> select = {};
  // Text messages sent right after the handshake.
  std::vector<std::string> first_messages = {};
  // A close frame sent right after the handshake (and the messages).
  std::optional<ws::close_reason> close_first = {};
};

// What the test server saw.
struct Log {
  std::mutex mutex;
  testing::HttpRequest upgrade;
  std::vector<std::string> texts;
  bool all_text = true;
  int pings = 0;
  std::optional<ws::close_reason> closed_with;
  // The connection has ended, with a close frame or without one.
  bool ended = false;
};

template <typename Stream>
void serve_websocket(Stream& stream, Connection& connection, const Script& script, Log& log) {
  auto request = connection.read_request();
  if (!request) {
    return;
  }
  {
    std::lock_guard lock(log.mutex);
    log.upgrade = *request;
  }
  ws::stream<Stream&> socket(stream);
  socket.set_option(ws::stream_base::decorator([&](ws::response_type& answer) {
    if (script.select) {
      answer.set(beast::http::field::sec_websocket_protocol, *script.select);
    }
  }));
  socket.control_callback([&](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::ping) {
      std::lock_guard lock(log.mutex);
      ++log.pings;
    }
  });
  boost::system::error_code error;
  socket.accept(*request, error);
  if (error) {
    return;
  }
  for (const std::string& message : script.first_messages) {
    socket.text(true);
    socket.write(asio::buffer(message), error);
  }
  if (script.close_first) {
    socket.close(*script.close_first, error);
    return;
  }
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    socket.read(buffer, error);
    if (error) {
      std::lock_guard lock(log.mutex);
      log.ended = true;
      if (error == ws::error::closed) {
        log.closed_with = socket.reason();
      }
      return;
    }
    const bool text = socket.got_text();
    {
      std::lock_guard lock(log.mutex);
      log.texts.push_back(beast::buffers_to_string(buffer.data()));
      log.all_text = log.all_text && text;
    }
    socket.text(text);
    socket.write(buffer.data(), error);
  }
}

// Every case runs with the socket on a strand and on the one-thread executor itself.
class WebsocketTest : public ::testing::TestWithParam<bool> {
 protected:
  // A websocket server on loopback following `script`, optionally over TLS.
  std::unique_ptr<LoopbackServer> serve(Script script,
                                        std::optional<testing::CertificateAndKey> tls = {}) {
    return std::make_unique<LoopbackServer>(
        [this, script](Connection& connection) {
          connection.visit(
              [&](auto& stream) { serve_websocket(stream, connection, script, log_); });
        },
        std::move(tls));
  }

  Endpoint endpoint_of(const LoopbackServer& server, std::string host = "127.0.0.1",
                       bool tls = false) {
    return Endpoint{tls, std::move(host), server.port(), "/api/v1/ws/device"};
  }

  // Runs one coroutine to its end on the test's own io_context.
  template <typename T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
        [&](std::exception_ptr e) { failure = e; });
    io_.restart();
    io_.run();
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::move(*out);
  }

  Result<Client> connect(Endpoint endpoint, ConnectOptions options = {}) {
    options.one_thread = GetParam();
    return run(Client::connect(std::move(endpoint), std::move(options)));
  }

  asio::io_context io_;
  Log log_;
};

TEST(WebsocketEndpoint, FromUrl) {
  struct Case {
    const char* url;
    std::optional<Endpoint> expected;
  };
  const Case cases[] = {
      {"wss://h.example:8443/a/b?x=1#frag", Endpoint{true, "h.example", 8443, "/a/b?x=1"}},
      {"ws://127.0.0.1/devtools/page/1", Endpoint{false, "127.0.0.1", 80, "/devtools/page/1"}},
      {"wss://[::1]/", Endpoint{true, "::1", 443, "/"}},
      {"https://h.example/", std::nullopt},
  };
  for (const Case& c : cases) {
    auto url = url::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    auto endpoint = Endpoint::from_url(*url);
    ASSERT_EQ(endpoint.has_value(), c.expected.has_value()) << c.url;
    if (endpoint) {
      EXPECT_EQ(endpoint->tls, c.expected->tls) << c.url;
      EXPECT_EQ(endpoint->host, c.expected->host) << c.url;
      EXPECT_EQ(endpoint->port, c.expected->port) << c.url;
      EXPECT_EQ(endpoint->target, c.expected->target) << c.url;
    }
  }
}

TEST_P(WebsocketTest, UpgradeCarriesOfferedProtocolsAndHeadersButNoOriginOrDeflate) {
  auto server = serve({.select = "device"});
  ConnectOptions options;
  options.subprotocols = {"device", "access_token.abc"};
  options.headers = {{"X-Extra", "1"}};
  auto client = connect(endpoint_of(*server), options);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->subprotocol(), "device");
  std::lock_guard lock(log_.mutex);
  const auto& upgrade = log_.upgrade;
  EXPECT_EQ(upgrade.target(), "/api/v1/ws/device");
  EXPECT_EQ(upgrade[beast::http::field::sec_websocket_protocol], "device, access_token.abc");
  EXPECT_EQ(upgrade["X-Extra"], "1");
  EXPECT_EQ(upgrade[beast::http::field::host], "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(upgrade.count(beast::http::field::origin), 0u);
  EXPECT_EQ(upgrade.count(beast::http::field::user_agent), 0u);
  EXPECT_EQ(upgrade.count(beast::http::field::sec_websocket_extensions), 0u);
}

TEST_P(WebsocketTest, SelectedSubprotocolMustBeOneOffered) {
  struct Case {
    const char* label;
    std::optional<std::string> select;
    std::vector<std::string> offered;
    bool succeeds;
  };
  const Case cases[] = {
      {"selected second", "access_token.abc", {"device", "access_token.abc"}, true},
      {"missing", std::nullopt, {"device", "access_token.abc"}, false},
      {"foreign", "chat", {"device", "access_token.abc"}, false},
      {"none offered, none selected", std::nullopt, {}, true},
      {"none offered, one selected", "device", {}, false},
  };
  for (const Case& c : cases) {
    auto server = serve({.select = c.select});
    ConnectOptions options;
    options.subprotocols = c.offered;
    auto client = connect(endpoint_of(*server), options);
    EXPECT_EQ(client.has_value(), c.succeeds) << c.label;
    if (!client) {
      // The offered values may carry a credential: they never appear in the error.
      EXPECT_EQ(client.error().message.find("access_token"), std::string::npos) << c.label;
    }
  }
}

TEST_P(WebsocketTest, RefusesUnsafeHeadersWithoutConnecting) {
  auto server = serve({});
  for (const Header& header : {Header{"X-Token", "a\r\nOrigin: evil"}, Header{"X Y", "v"}}) {
    ConnectOptions options;
    options.headers = {header};
    EXPECT_FALSE(connect(endpoint_of(*server), options));
  }
  ConnectOptions bad_protocol;
  bad_protocol.subprotocols = {"device, other"};
  EXPECT_FALSE(connect(endpoint_of(*server), bad_protocol));
  EXPECT_EQ(server->accepted(), 0);
}

TEST_P(WebsocketTest, SilentPeersHitTheTimeouts) {
  LoopbackServer silent([](Connection& connection) { connection.hold(); });
  for (bool tls : {false, true}) {
    ConnectOptions options;
    options.handshake_timeout = 300ms;
    options.tls_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto client = connect(endpoint_of(silent, "127.0.0.1", tls), options);
    ASSERT_FALSE(client) << "tls=" << tls;
    EXPECT_NE(client.error().message.find("timed out"), std::string::npos)
        << client.error().message;
    // Generous: a loaded machine may be slow, but nothing may wait for the default limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }

  testing::StalledListener stalled;
  ConnectOptions options;
  options.connect_timeout = 300ms;
  options.handshake_timeout = 300ms;
  auto client = connect(Endpoint{false, "127.0.0.1", stalled.port(), "/"}, options);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("timed out"), std::string::npos) << client.error().message;
}

TEST_P(WebsocketTest, TextRoundTripsPingsAndLocalhostNames) {
  auto server = serve({});
  for (std::string host : {"127.0.0.1", "localhost", "devtools.localhost"}) {
    auto client = connect(endpoint_of(*server, host));
    ASSERT_TRUE(client) << host << ": " << client.error().message;
    auto got = run([&]() -> asio::awaitable<Result<Incoming>> {
      if (auto pinged = co_await client->ping(); !pinged) {
        co_return fail(pinged.error());
      }
      if (auto sent = co_await client->send_text("{\"type\":\"ping\"}"); !sent) {
        co_return fail(sent.error());
      }
      co_return co_await client->read();
    }());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(std::holds_alternative<Text>(*got));
    EXPECT_EQ(std::get<Text>(*got).data, "{\"type\":\"ping\"}");
  }
  std::lock_guard lock(log_.mutex);
  EXPECT_TRUE(log_.all_text);
  EXPECT_EQ(log_.pings, 3);
}

// Texts sent together leave in one write of the socket, the small ones held for the last or
// for a large one; each must still arrive as a message of its own, in order, and the socket
// must run where it was asked to.
TEST_P(WebsocketTest, TextsSentTogetherArriveOneByOneInOrder) {
  auto server = serve({});
  auto client = connect(endpoint_of(*server));
  ASSERT_TRUE(client) << client.error().message;
  using OneThread = asio::io_context::executor_type;
  EXPECT_EQ(client->executor().target<OneThread>() != nullptr, GetParam());
  const std::vector<std::string> texts = {
      "a", std::string(300, 'b'), std::string(20 * 1024, 'c'), "d", "e", std::string(17000, 'f'),
  };
  const std::vector<std::string> runs[] = {texts, {"only"}, {"g", "h"}};
  std::vector<std::string> expected;
  for (const auto& run_of_texts : runs) {
    auto echoed = run([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
      if (auto sent = co_await client->send_texts(run_of_texts); !sent)
        co_return fail(sent.error());
      std::vector<std::string> got;
      for (std::size_t i = 0; i < run_of_texts.size(); ++i) {
        auto incoming = co_await client->read();
        if (!incoming)
          co_return fail(incoming.error());
        got.push_back(std::get<Text>(*incoming).data);
      }
      co_return got;
    }());
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, run_of_texts);
    expected.insert(expected.end(), run_of_texts.begin(), run_of_texts.end());
  }
  std::lock_guard lock(log_.mutex);
  EXPECT_EQ(log_.texts, expected);
  EXPECT_TRUE(log_.all_text);
}

// The sockets of this process whose peer is the loopback port `port`.
std::vector<int> sockets_connected_to(std::uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      found.push_back(fd);
  }
  return found;
}

// Small frames written behind a large one would wait for its acknowledgement (Nagle's
// algorithm meeting delayed acknowledgements, tens of milliseconds a round trip), so the
// client's socket must send at once.
TEST_P(WebsocketTest, SixteenKilobyteRoundTripsOnASocketThatSendsAtOnce) {
  auto server = serve({});
  auto client = connect(endpoint_of(*server));
  ASSERT_TRUE(client) << client.error().message;
  const std::string message(16 * 1024, 'm');
  const bool echoed_all = run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 21; ++i) {
      auto sent = co_await client->send_text(message);
      auto echoed = co_await client->read();
      if (!sent || !echoed || std::get<Text>(*echoed).data != message)
        co_return false;
    }
    co_return true;
  }());
  EXPECT_TRUE(echoed_all);
  const std::vector<int> sockets = sockets_connected_to(server->port());
  ASSERT_EQ(sockets.size(), 1u);
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(::getsockopt(sockets[0], IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
}

TEST_P(WebsocketTest, MessagesOverTheReadCapAreRefused) {
  auto server = serve({.first_messages = {std::string(1024, 'a'), std::string(1025, 'b')}});
  ConnectOptions options;
  options.max_message_size = 1024;
  auto client = connect(endpoint_of(*server), options);
  ASSERT_TRUE(client) << client.error().message;
  auto at_cap = run(client->read());
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(std::get<Text>(*at_cap).data.size(), 1024u);
  auto over = run(client->read());
  EXPECT_FALSE(over);
}

// Opened for them, a message over the cap comes in pieces, the first up to one byte past the
// cap and the later ones bounded, with its end marked once; the connection goes on and the next
// message comes whole.
TEST_P(WebsocketTest, MessagesOverTheReadCapComeInPiecesWhenAsked) {
  std::string big(2 * kOversizedPieceBytes + 3000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  auto server = serve({.first_messages = {std::string(1024, 'a'), big, "after"}});
  ConnectOptions options;
  options.max_message_size = 1024;
  options.oversized_in_pieces = true;
  auto client = connect(endpoint_of(*server), options);
  ASSERT_TRUE(client) << client.error().message;
  auto at_cap = run(client->read());
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(std::get<Text>(*at_cap).data.size(), 1024u);

  std::vector<std::size_t> sizes;
  std::string joined;
  while (true) {
    auto piece = run(client->read());
    ASSERT_TRUE(piece) << piece.error().message;
    ASSERT_TRUE(std::holds_alternative<Oversized>(*piece));
    const Oversized& part = std::get<Oversized>(*piece);
    sizes.push_back(part.data.size());
    joined += part.data;
    if (part.last)
      break;
    ASSERT_LT(joined.size(), big.size());
  }
  EXPECT_EQ(joined, big);
  EXPECT_EQ(sizes.front(), 1025u);
  for (std::size_t size : sizes)
    EXPECT_LE(size, kOversizedPieceBytes);

  auto after = run(client->read());
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(std::get<Text>(*after).data, "after");
}

// A message that takes longer to leave than the idle bound (a slow uplink, a peer reading
// slowly) still leaves whole: the keep-alive ping goes out between its frames, and the peer's
// pong comes back while the message is still leaving.
TEST_P(WebsocketTest, AMessageSlowerToSendThanTheIdleBoundLeavesWhole) {
  constexpr auto kIdle = 3s;
  // At the peer's pace the message takes longer than the idle bound at the least; a loaded
  // machine only makes it slower. The pong has half the bound to come back, behind at most a
  // frame and the socket buffers, which both ends keep small, as on a slow link.
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr auto kPause = 5ms;
  constexpr int kBuffer = 64 * 1024;
  const std::string big(12 * 1024 * 1024, 'z');
  LoopbackServer slow([&](Connection& connection) {
    connection.visit([&](auto& stream) {
      ::setsockopt(connection.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &kBuffer,
                   sizeof kBuffer);
      auto request = connection.read_request();
      if (!request)
        return;
      ws::stream<std::remove_reference_t<decltype(stream)>&> socket(stream);
      boost::system::error_code error;
      socket.accept(*request, error);
      beast::flat_buffer buffer;
      std::size_t size = 0;
      do {
        std::this_thread::sleep_for(kPause);
        buffer.clear();
        size += socket.read_some(buffer, kPiece, error);
      } while (!error && !socket.is_message_done());
      if (!error) {
        socket.text(true);
        socket.write(asio::buffer(std::to_string(size)), error);
      }
      connection.hold();
    });
  });
  ConnectOptions options;
  options.idle_timeout = kIdle;
  auto client = connect(endpoint_of(slow), options);
  ASSERT_TRUE(client) << client.error().message;
  const std::vector<int> sockets = sockets_connected_to(slow.port());
  ASSERT_EQ(sockets.size(), 1u);
  ASSERT_EQ(::setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer), 0);

  using namespace asio::experimental::awaitable_operators;
  auto [sent, answer] = run(client->send_text(big) && client->read());
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(std::holds_alternative<Text>(*answer));
  EXPECT_EQ(std::get<Text>(*answer).data, std::to_string(big.size()));
}

TEST_P(WebsocketTest, CloseCodesReachBothSides) {
  {
    auto server =
        serve({.close_first = ws::close_reason(static_cast<ws::close_code>(4403), "revoked")});
    auto client = connect(endpoint_of(*server));
    ASSERT_TRUE(client) << client.error().message;
    auto got = run(client->read());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(std::holds_alternative<Closed>(*got));
    EXPECT_EQ(std::get<Closed>(*got).code, 4403);
    EXPECT_EQ(std::get<Closed>(*got).reason, "revoked");
  }
  {
    auto server = serve({.close_first = ws::close_reason()});
    auto client = connect(endpoint_of(*server));
    ASSERT_TRUE(client);
    auto got = run(client->read());
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<Closed>(*got));
    EXPECT_EQ(std::get<Closed>(*got).code, std::nullopt);
  }
  auto server = serve({});
  auto client = connect(endpoint_of(*server));
  ASSERT_TRUE(client);
  EXPECT_FALSE(run(client->close(1005, "reserved")));
  EXPECT_FALSE(run(client->close(1000, std::string(124, 'r'))));
  auto closed = run(client->close(4000, "bye"));
  ASSERT_TRUE(closed) << closed.error().message;
  server.reset();  // joins the server's threads
  ASSERT_TRUE(log_.closed_with);
  EXPECT_EQ(log_.closed_with->code, 4000);
  EXPECT_EQ(log_.closed_with->reason, "bye");
}

TEST_P(WebsocketTest, EndWithoutCloseFrameIsTold) {
  LoopbackServer dropper([](Connection& connection) {
    auto request = connection.read_request();
    if (!request) {
      return;
    }
    connection.visit([&](auto& stream) {
      ws::stream<std::decay_t<decltype(stream)>&> socket(stream);
      boost::system::error_code error;
      socket.accept(*request, error);
    });
    connection.socket().shutdown(testing::Tcp::socket::shutdown_both);
  });
  auto client = connect(endpoint_of(dropper));
  ASSERT_TRUE(client) << client.error().message;
  auto got = run(client->read());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(std::holds_alternative<Ended>(*got));
}

// A program started the common way, which keeps every descriptor not closed on exec, as the web
// views' own processes are.
class InheritingChild {
 public:
  InheritingChild() {
    char sleep[] = "sleep";
    char seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
  }
  ~InheritingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  InheritingChild(const InheritingChild&) = delete;
  InheritingChild& operator=(const InheritingChild&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A program started while the connection is open keeps no copy of it: once the client drops the
// connection, the peer sees it end while that program still runs.
TEST_P(WebsocketTest, AProgramStartedMeanwhileKeepsNoCopyOfTheConnection) {
  auto server = serve({});
  auto client = connect(endpoint_of(*server));
  ASSERT_TRUE(client) << client.error().message;
  const InheritingChild child;
  ASSERT_TRUE(child.started());
  client->abort();
  io_.restart();
  io_.run();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(log_.mutex);
        return log_.ended;
      },
      20s));
}

TEST_P(WebsocketTest, TlsVerifiesPeerAgainstTheGivenAuthority) {
  for (const testing::TlsCase& c : testing::tls_verification_cases()) {
    auto server = serve({}, *c.served);
    for (std::string host : {"127.0.0.1", "localhost"}) {
      ConnectOptions options;
      if (c.trust_test_authority) {
        options.test_root_ca_pem = testing::test_certificates().authority_pem;
      }
      auto client = connect(endpoint_of(*server, host, true), options);
      EXPECT_EQ(client.has_value(), c.succeeds) << c.label << " " << host;
      if (!client) {
        // The refusal names the check that failed.
        const std::map<std::string, std::string> problems = {
            {"wrong host name", host == "localhost" ? "hostname mismatch" : "IP address mismatch"},
            {"unknown authority", "unable to get local issuer certificate"},
            {"expired", "certificate has expired"},
            {"system roots only", "unable to get local issuer certificate"},
        };
        EXPECT_EQ(client.error().message,
                  "The TLS negotiation with " + host +
                      " failed: SSL certificate problem: " + problems.at(c.label) + ".")
            << c.label;
      }
      if (client) {
        auto echoed = run([&]() -> asio::awaitable<Result<Incoming>> {
          co_await client->send_text("over tls");
          co_return co_await client->read();
        }());
        ASSERT_TRUE(echoed) << echoed.error().message;
        EXPECT_EQ(std::get<Text>(*echoed).data, "over tls");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Executors, WebsocketTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneThread" : "Strand";
                         });

}  // namespace
}  // namespace tellune::platform::websocket
