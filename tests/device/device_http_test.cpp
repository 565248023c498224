// The device link's HTTP client against loopback servers that redirect and that send without
// end: how far it follows, what it hands on, and where it stops reading.

#include "src/device/device_http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/async_test.hpp"
#include "tests/support/loopback_server.hpp"

namespace tellune::device {
namespace {

using testing::Connection;
using testing::LoopbackServer;
namespace http = platform::http;

// Redirects the endpoints request to /1, and /N to /N+1, until `hops` redirects were made; the
// last one answers the server's endpoints, naming this server as both bases.
LoopbackServer endpoints_after(int hops) {
  return LoopbackServer([hops](Connection& connection) {
    while (auto request = connection.read_request()) {
      const std::string target(request->target());
      const int step = target == "/api/public/endpoints" ? 0 : std::stoi(target.substr(1));
      if (step < hops) {
        connection.answer(302, "", "Location: /" + std::to_string(step + 1) + "\r\n");
        continue;
      }
      const std::string host(request->at(boost::beast::http::field::host));
      connection.answer(200,
                        R"({"api_url":"http://)" + host + R"(","ws_url":"ws://)" + host + R"("})");
    }
  });
}

// The API base that discovery finds at `server_url`.
boost::asio::awaitable<Result<std::string>> discovered_api(const DeviceHttpClient& client,
                                                           std::string server_url) {
  auto found = co_await discover_server_endpoints(client, std::move(server_url));
  if (!found)
    co_return fail(found.error());
  co_return found->api().href();
}

TEST(DeviceHttp, DiscoveryFollowsUpToTenRedirects) {
  async::Runtime runtime;
  const DeviceHttpClient client(runtime);
  struct Case {
    int hops;
    bool found;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.hops);
    auto server = endpoints_after(c.hops);
    const auto found = async::run(runtime, discovered_api(client, server.url("http", "/")));
    ASSERT_EQ(found.has_value(), c.found) << (found ? "" : found.error().message);
    if (found) {
      EXPECT_EQ(*found, server.url("http", "/"));
    }
  }
}

TEST(DeviceHttp, AnEndlessAnswerStopsAtTheLimitWithAClearError) {
  LoopbackServer endless([](Connection& connection) {
    if (!connection.read_request())
      return;
    connection.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    while (connection.write(chunk)) {
    }
  });
  async::Runtime runtime;
  const DeviceHttpClient client(runtime);
  auto answer = async::run(runtime, client.get(endless.url("http", "/")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().stage, http::Stage::kTooLarge);
  EXPECT_EQ(answer.error().message,
            "The answer is larger than " + std::to_string(kDeviceAnswerLimit) + " bytes.");
}

}  // namespace
}  // namespace tellune::device
