#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/loopback_server.hpp"
#include "tests/support/test_certificates.hpp"

namespace tellune::platform::http {
namespace {

using testing::Connection;
using testing::HttpRequest;
using testing::LoopbackServer;
using namespace std::chrono_literals;

// What a handler saw of the requests it was sent, for the test to look at afterwards.
class Seen {
 public:
  void add(HttpRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  std::vector<HttpRequest> all() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

std::string field(const HttpRequest& request, std::string_view name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string("<absent>") : std::string(found->value());
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  request.total_timeout = 10s;
  return request;
}

// Answers every request with 200 and the body "hello", keeping what it was sent.
LoopbackServer echo_server(Seen& seen, std::optional<testing::CertificateAndKey> tls = {}) {
  return LoopbackServer(
      [&seen](Connection& connection) {
        while (auto request = connection.read_request()) {
          seen.add(*request);
          connection.answer(200, "hello", "X-Answer: One\r\nX-Answer: Two\r\n");
        }
      },
      std::move(tls));
}

TEST(HttpRequestShape, SendsOnlyWhatTheRequestSays) {
  Seen seen;
  auto server = echo_server(seen);
  Request request = get(server.url("http", "/api?x=1"));
  request.method = "POST";
  // Large enough that curl would otherwise wait for `100 Continue`.
  request.body = std::string(2 * 1024 * 1024, 'b');
  request.headers = {{"X-First", "1"}, {"X-Second", "2"}};
  auto answer = perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
  EXPECT_EQ(answer->header("x-answer"), "One");
  EXPECT_EQ(answer->url, request.url);

  const auto requests = seen.all();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& got = requests[0];
  EXPECT_EQ(got.method_string(), "POST");
  EXPECT_EQ(got.target(), "/api?x=1");
  EXPECT_EQ(got.body().size(), request.body.size());
  EXPECT_EQ(field(got, "Expect"), "<absent>");
  EXPECT_EQ(field(got, "Accept"), "<absent>");
  EXPECT_EQ(field(got, "Content-Type"), "<absent>");
  EXPECT_EQ(field(got, "User-Agent"), "<absent>");
  std::vector<std::string> custom;
  for (const auto& header : got) {
    if (header.name_string().starts_with("X-")) {
      custom.emplace_back(header.name_string());
    }
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"X-First", "X-Second"}));
}

TEST(HttpRequestShape, MethodsUserAgentAndCallerHeaders) {
  Seen seen;
  auto server = echo_server(seen);
  Request remove = get(server.url("http"));
  remove.method = "DELETE";
  remove.user_agent = "Tellune/0.2.0 (linux)";
  remove.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  ASSERT_TRUE(perform(remove));
  Request plain = get(server.url("http"));
  ASSERT_TRUE(perform(plain));

  const auto requests = seen.all();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method_string(), "DELETE");
  EXPECT_EQ(field(requests[0], "Content-Length"), "0");
  EXPECT_EQ(field(requests[0], "User-Agent"), "Tellune/0.2.0 (linux)");
  EXPECT_EQ(field(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(field(requests[0], "Accept"), "text/event-stream");
  EXPECT_EQ(requests[1].method_string(), "GET");
  EXPECT_EQ(field(requests[1], "Content-Length"), "<absent>");
}

TEST(HttpRequestShape, RefusesUnsafeHeadersAndMethodsBeforeSending) {
  Seen seen;
  auto server = echo_server(seen);
  const std::pair<Header, std::string> bad_headers[] = {
      {{"X-Token", "a\r\nX-Injected: 1"}, "line break"},
      {{"X-Token", "a\nb"}, "line feed"},
      {{"X-Token", std::string("a\0b", 3)}, "NUL"},
      {{"Bad Name", "v"}, "space in name"},
      {{"", "v"}, "empty name"},
  };
  for (const auto& [header, label] : bad_headers) {
    Request request = get(server.url("http"));
    request.headers = {header};
    auto answer = perform(request);
    ASSERT_FALSE(answer) << label;
    EXPECT_EQ(answer.error().stage, Stage::kSend) << label;
  }
  Request bad_method = get(server.url("http"));
  bad_method.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(perform(bad_method));
  EXPECT_EQ(server.accepted(), 0);
}

TEST(HttpLocalhost, LocalhostNamesReachLoopbackWithoutDns) {
  Seen seen;
  auto server = echo_server(seen);
  for (std::string_view host : {"localhost", "devtools.localhost", "A.B.LOCALHOST"}) {
    auto answer = perform(get(server.url("http", "/", host)));
    ASSERT_TRUE(answer) << host << ": " << answer.error().message;
    EXPECT_EQ(answer->body, "hello");
  }
}

TEST(HttpTls, VerifiesPeerAgainstTheGivenAuthority) {
  for (const testing::TlsCase& c : testing::tls_verification_cases()) {
    Seen seen;
    auto server = echo_server(seen, *c.served);
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
      Request request = get(server.url("https", "/", host));
      if (c.trust_test_authority) {
        request.test_root_ca_pem = testing::test_certificates().authority_pem;
      }
      auto answer = perform(request);
      EXPECT_EQ(answer.has_value(), c.succeeds) << c.label << " " << host;
      if (!answer) {
        EXPECT_EQ(answer.error().stage, Stage::kSend) << c.label;
      }
    }
    EXPECT_EQ(seen.all().size(), c.succeeds ? 2u : 0u) << c.label;
  }
}

// Redirects /0 -> /1 -> ... -> /{hops}, which answers "done".
LoopbackServer redirect_chain(int hops, int status = 302) {
  return LoopbackServer([hops, status](Connection& connection) {
    while (auto request = connection.read_request()) {
      const int at = std::stoi(std::string(request->target().substr(1)));
      if (at < hops) {
        connection.answer(status, "redirect body", "Location: /" + std::to_string(at + 1) + "\r\n");
      } else {
        connection.answer(200, std::string("done ") + std::string(request->method_string()));
      }
    }
  });
}

TEST(HttpRedirects, WithoutPolicyTheRedirectIsTheAnswer) {
  auto server = redirect_chain(1);
  auto answer = perform(get(server.url("http", "/0")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location"), "/1");
  EXPECT_EQ(answer->body, "redirect body");
}

TEST(HttpRedirects, PolicySeesEachAddressAndCountsRequests) {
  auto server = redirect_chain(3);
  std::vector<std::pair<std::string, int>> asked;
  Request request = get(server.url("http", "/0"));
  request.redirects = [&](std::string_view next, int requested) -> Result<void> {
    asked.emplace_back(next, requested);
    return {};
  };
  auto answer = perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "done GET");
  EXPECT_EQ(answer->url, server.url("http", "/3"));
  const std::vector<std::pair<std::string, int>> expected = {
      {server.url("http", "/1"), 1}, {server.url("http", "/2"), 2}, {server.url("http", "/3"), 3}};
  EXPECT_EQ(asked, expected);
}

TEST(HttpRedirects, RefusalEndsTheExchangeWithThePolicyText) {
  auto server = redirect_chain(5);
  Request request = get(server.url("http", "/0"));
  request.redirects = [](std::string_view, int requested) -> Result<void> {
    if (requested > 2) {
      return fail("Redirected too often");
    }
    return {};
  };
  auto answer = perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().stage, Stage::kRedirect);
  EXPECT_EQ(answer.error().message, "Redirected too often");
}

TEST(HttpRedirects, SeeOtherAfterPostContinuesAsGet) {
  auto server = redirect_chain(1, 303);
  Request request = get(server.url("http", "/0"));
  request.method = "POST";
  request.body = "{}";
  request.redirects = [](std::string_view, int) -> Result<void> { return {}; };
  auto answer = perform(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done GET");
}

// Redirects /0 to `target` with `status` and answers anything else with 200 "hello", keeping
// what it was sent.
LoopbackServer redirect_to(Seen& seen, std::string target, int status,
                           std::optional<testing::CertificateAndKey> tls = {}) {
  return LoopbackServer(
      [&seen, target = std::move(target), status](Connection& connection) {
        while (auto request = connection.read_request()) {
          seen.add(*request);
          if (request->target() == "/0")
            connection.answer(status, "moved", "Location: " + target + "\r\n");
          else
            connection.answer(200, "hello");
        }
      },
      std::move(tls));
}

TEST(HttpRedirects, AnotherOriginGetsNoneOfTheCallersHeaders) {
  struct Case {
    const char* label;
    int status;
    bool same_origin;
    // The caller's headers the redirect's target receives.
    std::vector<std::string> kept;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"same origin keeps them",
       307,
       true,
       {"Authorization", "Cookie", "X-Caller", "Content-Type"},
       "POST"},
      {"other port, method kept", 307, false, {"Content-Type"}, "POST"},
      {"other port, permanent", 308, false, {"Content-Type"}, "POST"},
      {"other port, POST becomes GET", 302, false, {}, "GET"},
  };
  const std::vector<std::string> names = {"Authorization", "Cookie", "X-Caller", "Content-Type"};
  for (const Case& c : cases) {
    Seen final_seen;
    Seen first_seen;
    auto final_server = echo_server(final_seen);
    auto first =
        redirect_to(first_seen, c.same_origin ? "/1" : final_server.url("http", "/1"), c.status);
    const std::string start = first.url("http", "/0");
    Request request = get(start);
    request.method = "POST";
    request.body = "{}";
    request.headers = {{"Authorization", "Bearer secret-token"},
                       {"Cookie", "session=secret"},
                       {"X-Caller", "mine"},
                       {"Content-Type", "application/json"}};
    request.redirects = [](std::string_view, int) -> Result<void> { return {}; };
    auto answer = perform(request);
    ASSERT_TRUE(answer) << c.label << ": " << answer.error().message;
    EXPECT_EQ(answer->body, "hello") << c.label;
    std::vector<HttpRequest> reached = c.same_origin ? first_seen.all() : final_seen.all();
    if (c.same_origin)
      reached.erase(reached.begin());
    ASSERT_EQ(reached.size(), 1u) << c.label;
    EXPECT_EQ(std::string(reached[0].method_string()), c.method) << c.label;
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      if (field(reached[0], name) != "<absent>")
        kept.push_back(name);
    }
    EXPECT_EQ(kept, c.kept) << c.label;
    // The first server always got them all.
    EXPECT_EQ(field(first_seen.all().at(0), "Authorization"), "Bearer secret-token") << c.label;
  }
}

TEST(HttpRedirects, ASecureRequestIsNeverRedirectedToAnInsecureAddress) {
  Seen plain_seen;
  Seen secure_seen;
  auto plain = echo_server(plain_seen);
  auto secure =
      redirect_to(secure_seen, plain.url("http", "/"), 302, testing::test_certificates().server);
  Request request = get(secure.url("https", "/0"));
  request.test_root_ca_pem = testing::test_certificates().authority_pem;
  request.headers = {{"Authorization", "Bearer secret-token"}};
  request.redirects = [](std::string_view, int) -> Result<void> { return {}; };
  auto answer = perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().stage, Stage::kRedirect);
  EXPECT_EQ(answer.error().message,
            "The server redirected a secure request to an insecure address.");
  EXPECT_EQ(secure_seen.all().size(), 1u);
  EXPECT_TRUE(plain_seen.all().empty());
}

// Serves a body of `size` bytes, chunked or with a Content-Length.
LoopbackServer body_server(std::size_t size, bool chunked) {
  return LoopbackServer([size, chunked](Connection& connection) {
    while (connection.read_request()) {
      const std::string body(size, 'z');
      if (!chunked) {
        connection.answer(200, body);
        continue;
      }
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < size; at += 1000) {
        const std::size_t piece = std::min<std::size_t>(1000, size - at);
        char length[16];
        std::snprintf(length, sizeof length, "%zx\r\n", piece);
        out += length + body.substr(at, piece) + "\r\n";
      }
      out += "0\r\n\r\n";
      connection.write(out);
    }
  });
}

TEST(HttpBodyCap, ExactlyAtTheCapPassesOneByteOverFails) {
  constexpr std::size_t kCap = 10'000;
  for (bool chunked : {false, true}) {
    for (bool to_file : {false, true}) {
      const auto folder = std::filesystem::path(::testing::TempDir()) /
                          ("cap-" + std::to_string(chunked) + std::to_string(to_file));
      std::filesystem::create_directories(folder);
      for (std::size_t size : {kCap, kCap + 1}) {
        auto server = body_server(size, chunked);
        Request request = get(server.url("http"));
        request.max_body = kCap;
        if (to_file) {
          request.to_file = FileTarget{folder / "body", {}};
        }
        auto answer = perform(request);
        const std::string label = "chunked=" + std::to_string(chunked) +
                                  " file=" + std::to_string(to_file) +
                                  " size=" + std::to_string(size);
        if (size == kCap) {
          ASSERT_TRUE(answer) << label << ": " << answer.error().message;
          EXPECT_EQ(answer->body_size, kCap) << label;
          EXPECT_EQ(answer->body.size(), to_file ? 0u : kCap) << label;
        } else {
          ASSERT_FALSE(answer) << label;
          EXPECT_EQ(answer.error().stage, Stage::kTooLarge) << label;
        }
      }
    }
  }
}

TEST(HttpFileTarget, StreamsWithDigestAndProgress) {
  constexpr std::size_t kSize = 300'000;
  auto server = body_server(kSize, true);
  const auto path = std::filesystem::path(::testing::TempDir()) / "download.part";
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  Request request = get(server.url("http"));
  request.to_file = FileTarget{
      path, [&](std::uint64_t received, std::optional<std::uint64_t> total) -> Result<void> {
        progress.emplace_back(received, total);
        return {};
      }};
  auto answer = perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(answer->body_size, kSize);
  EXPECT_EQ(answer->sha256, sha256_hex(std::string(kSize, 'z')));
  EXPECT_EQ(std::filesystem::file_size(path), kSize);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, kSize);
  EXPECT_EQ(progress.back().second, std::nullopt);  // chunked: no announced length
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GT(progress[i].first, progress[i - 1].first);
  }
}

TEST(HttpFileTarget, AnnouncedLengthReachesProgressAndFailuresStopTheTransfer) {
  auto server = body_server(50'000, false);
  const auto path = std::filesystem::path(::testing::TempDir()) / "progress-fails.part";
  Request request = get(server.url("http"));
  std::optional<std::uint64_t> total_seen;
  request.to_file =
      FileTarget{path, [&](std::uint64_t, std::optional<std::uint64_t> total) -> Result<void> {
                   total_seen = total;
                   return fail("The window is gone.");
                 }};
  auto answer = perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().stage, Stage::kTarget);
  EXPECT_EQ(answer.error().message, "The window is gone.");
  EXPECT_EQ(total_seen, 50'000u);
}

TEST(HttpFileTarget, ErrorStatusCreatesNoFileAndUnwritablePathFails) {
  LoopbackServer missing([](Connection& connection) {
    while (connection.read_request()) {
      connection.answer(404, "not here");
    }
  });
  const auto folder = std::filesystem::path(::testing::TempDir()) / "error-status";
  std::filesystem::create_directories(folder);
  Request request = get(missing.url("http"));
  request.to_file = FileTarget{folder / "file", {}};
  auto answer = perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404);
  EXPECT_FALSE(std::filesystem::exists(folder / "file"));

  auto server = body_server(10, false);
  Request unwritable = get(server.url("http"));
  unwritable.to_file = FileTarget{folder / "no-such-folder" / "file", {}};
  auto refused = perform(unwritable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::kTarget);
  EXPECT_NE(refused.error().message.find("no-such-folder"), std::string::npos);
}

// Answers headers and the first part of a body, then stalls until the client goes.
LoopbackServer stalling_body_server() {
  return LoopbackServer([](Connection& connection) {
    if (connection.read_request()) {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                       std::string(1000, 'p'));
      connection.hold();
    }
  });
}

TEST(HttpTimeouts, SilentServerAndStalledBodyAreToldApart) {
  LoopbackServer silent([](Connection& connection) { connection.hold(); });
  Request request = get(silent.url("http"));
  request.total_timeout = 300ms;
  auto before_head = perform(request);
  ASSERT_FALSE(before_head);
  EXPECT_EQ(before_head.error().stage, Stage::kSend);

  auto stalling = stalling_body_server();
  Request body_request = get(stalling.url("http"));
  body_request.total_timeout = 300ms;
  auto in_body = perform(body_request);
  ASSERT_FALSE(in_body);
  EXPECT_EQ(in_body.error().stage, Stage::kBody);

  LoopbackServer cut([](Connection& connection) {
    if (connection.read_request()) {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    }
  });
  auto broken = perform(get(cut.url("http")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().stage, Stage::kBody);
}

TEST(HttpTimeouts, ConnectTimeoutOnAListenerThatNeverAccepts) {
  testing::StalledListener stalled;
  Request request = get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/");
  request.connect_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto answer = perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().stage, Stage::kSend);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpCancel, CancelMidBodyReturnsAtOnce) {
  auto stalling = stalling_body_server();
  CancelSignal cancel;
  Request request = get(stalling.url("http"));
  request.total_timeout = 30s;
  std::mutex mutex;
  std::condition_variable body_started;
  bool started = false;
  request.to_file = FileTarget{std::filesystem::path(::testing::TempDir()) / "cancelled.part",
                               [&](std::uint64_t, std::optional<std::uint64_t>) -> Result<void> {
                                 std::lock_guard lock(mutex);
                                 started = true;
                                 body_started.notify_all();
                                 return {};
                               }};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::unique_lock lock(mutex);
    body_started.wait(lock, [&] { return started; });
    cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
  });
  auto answer = perform(request, &cancel);
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().stage, Stage::kCancelled);
  EXPECT_LT(returned_at - cancelled_at, 500ms);

  // Cancelled before it starts: nothing is sent.
  Seen seen;
  auto server = echo_server(seen);
  CancelSignal early;
  early.cancel();
  auto never = perform(get(server.url("http")), &early);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().stage, Stage::kCancelled);
  EXPECT_EQ(server.accepted(), 0);
}

// A forward proxy that answers every request itself and records its request lines.
struct FakeProxy {
  Seen seen;
  LoopbackServer server{[this](Connection& connection) {
    while (auto request = connection.read_request()) {
      seen.add(*request);
      connection.answer(200, "via proxy");
    }
  }};
};

TEST(HttpProxy, EnvironmentProxyIsUsedOrNeverUsedAsThePolicySays) {
  FakeProxy proxy;
  Seen direct_seen;
  auto direct = echo_server(direct_seen);
  testing::ScopedEnv http_proxy("http_proxy", proxy.server.url("http", ""));
  testing::ScopedEnv no_proxy("no_proxy", "");

  Request system = get(direct.url("http", "/system"));
  system.proxy = ProxyPolicy::kSystem;
  auto proxied = perform(system);
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.seen.all().size(), 1u);
  EXPECT_EQ(proxy.seen.all()[0].target(), direct.url("http", "/system"));

  Request none = get(direct.url("http", "/none"));
  none.proxy = ProxyPolicy::kNone;
  auto straight = perform(none);
  ASSERT_TRUE(straight) << straight.error().message;
  EXPECT_EQ(straight->body, "hello");

  // A localhost name never goes through a proxy, whatever the policy.
  auto local = perform(get(direct.url("http", "/local", "localhost")));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->body, "hello");
  EXPECT_EQ(proxy.seen.all().size(), 1u);
  EXPECT_EQ(direct_seen.all().size(), 2u);
}

TEST(HttpProxy, HttpsGoesThroughTheProxyAsATunnel) {
  FakeProxy proxy;
  testing::ScopedEnv https_proxy("HTTPS_PROXY", proxy.server.url("http", ""));
  testing::ScopedEnv no_proxy("no_proxy", "");
  // The proxy is asked to connect and answers with a page instead, which curl refuses; what
  // matters is that the request went to the proxy and nowhere else.
  Request request = get("https://tellune-test.invalid/");
  auto answer = perform(request);
  EXPECT_FALSE(answer);
  ASSERT_EQ(proxy.seen.all().size(), 1u);
  EXPECT_EQ(proxy.seen.all()[0].method_string(), "CONNECT");
  EXPECT_EQ(proxy.seen.all()[0].target(), "tellune-test.invalid:443");
}

}  // namespace
}  // namespace tellune::platform::http

namespace tellune::platform::http {
namespace {

TEST(HttpFetch, AwaitsOnTheBlockingPoolAndAbandonsOnCancel) {
  namespace asio = boost::asio;
  std::promise<void> body_sent;
  std::promise<void> connection_gone;
  LoopbackServer server([&](Connection& connection) {
    auto request = connection.read_request();
    if (request && request->target() == "/stall") {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst");
      body_sent.set_value();
      connection.hold();
      connection_gone.set_value();
    } else if (request) {
      connection.answer(200, "awaited");
    }
  });
  async::Runtime runtime;
  auto strand = asio::make_strand(runtime.executor());

  std::promise<HttpResult<Response>> plain;
  asio::co_spawn(
      strand, fetch(runtime, get(server.url("http", "/ok"))),
      [&](std::exception_ptr, HttpResult<Response> answer) { plain.set_value(std::move(answer)); });
  auto answered = plain.get_future().get();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->body, "awaited");

  asio::cancellation_signal signal;
  std::promise<HttpResult<Response>> cancelled;
  Request stalling = get(server.url("http", "/stall"));
  stalling.total_timeout = 30s;
  asio::co_spawn(strand, fetch(runtime, stalling),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr, HttpResult<Response> answer) {
                                                cancelled.set_value(std::move(answer));
                                              }));
  body_sent.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto outcome = cancelled.get_future().get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().stage, Stage::kCancelled);
  // The transfer itself stopped: the server sees its connection close long before 30 s.
  EXPECT_EQ(connection_gone.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tellune::platform::http
