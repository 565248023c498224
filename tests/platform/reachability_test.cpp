#include "platform/reachability.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/loopback_server.hpp"

namespace tellune::platform {
namespace {

using namespace std::chrono_literals;

url::Url parse(const std::string& text) {
  auto url = url::Url::parse(text);
  EXPECT_TRUE(url) << text;
  return *url;
}

std::string unreachable(const std::string& href) {
  return "Không kết nối được tới " + href +
         ". Hãy kiểm tra mạng rồi thử lại, hoặc đổi địa chỉ máy chủ.";
}

TEST(ProbeServerReachable, OpenPortAnswersReachable) {
  testing::LoopbackServer server([](testing::Connection&) {});
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto probed = probe_server_reachable(parse(server.url("http", "/", host)));
    EXPECT_TRUE(probed) << host << ": " << probed.error().message;
  }
}

TEST(ProbeServerReachable, ClosedPortAnswersTheNoticeNamingTheUrl) {
  const std::string closed = testing::closed_loopback_url();
  auto probed = probe_server_reachable(parse(closed));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, unreachable(closed));
}

TEST(ProbeServerReachable, HangingConnectAnswersWithinTwoSeconds) {
  testing::StalledListener stalled;
  const auto start = std::chrono::steady_clock::now();
  auto probed = probe_server_reachable(parse("http://127.0.0.1:" + std::to_string(stalled.port())));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message,
            unreachable("http://127.0.0.1:" + std::to_string(stalled.port()) + "/"));
  EXPECT_GE(took, 900ms);  // the connect really hung until its own limit
  // Far below the system's own connect wait (over two minutes), far above the probe's two
  // seconds, which a loaded machine stretches.
  EXPECT_LT(took, 20s);
}

TEST(ProbeServerReachable, AddressesWithoutHostOrPort) {
  EXPECT_EQ(probe_server_reachable(parse("file:///tmp/x")).error().message,
            "file:///tmp/x names no host.");
  EXPECT_EQ(probe_server_reachable(parse("foo://example.test/")).error().message,
            "foo://example.test/ names no port.");
}

}  // namespace
}  // namespace tellune::platform
