// Endpoints address, the check of the server's answer, the derived addresses, the back-off
// and the result record.

#include "shell_core/endpoints.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json/codec.hpp"
#include "tests/support/node_url.hpp"

namespace tellune::shell_core {
namespace {

using testing::parsed_url;

TEST(Endpoints, EndpointsUrlReplacesPathQueryAndFragment) {
  const url::Url server = parsed_url("https://u@a.example:8443/dashboard?x=1#top");
  EXPECT_EQ(endpoints_url(server).href(), "https://u@a.example:8443/api/public/endpoints");
  EXPECT_EQ(server.href(), "https://u@a.example:8443/dashboard?x=1#top");
  EXPECT_EQ(endpoints_url(parsed_url("https://a.example/dashboard?x=1#top")).href(),
            "https://a.example/api/public/endpoints");
}

TEST(Endpoints, ChecksTheAnswerInOrder) {
  struct Row {
    const char* api;
    const char* ws;
    const char* message;  // nullptr when accepted
  };
  const Row rows[] = {
      {"http://127.0.0.1:8000", "ws://localhost:8000", nullptr},
      {"https://api.example/v1?x", "wss://api.example:444/s", nullptr},
      {"http://[::1]:8000", "ws://[::1]:8000", nullptr},
      {"http://10.0.0.5:8000", "ws://localhost:8000",
       "The server's API is not on an encrypted address."},
      {"https://api.example", "http://api.example",
       "The server's sockets are not on an encrypted address."},
      {"https://api.example", "ws://api.example",
       "The server's sockets are not on an encrypted address."},
      {"wss://api.example", "wss://api.example",
       "The server's API is not on an encrypted address."},
      {"not a url", "also not", "The server named no valid API address."},
      {"https://api.example", "/relative", "The server named no valid socket address."},
      {"ftp://api.example", "nope", "The server named no valid socket address."},
      {"http:/127.0.0.1", "wss://a.example", nullptr},
  };
  for (const Row& row : rows) {
    const Result<ServerEndpoints> checked = check_server_endpoints({row.api, row.ws});
    if (row.message) {
      ASSERT_FALSE(checked.has_value()) << row.api << " " << row.ws;
      EXPECT_EQ(checked.error().message, row.message) << row.api << " " << row.ws;
    } else {
      ASSERT_TRUE(checked.has_value())
          << row.api << " " << row.ws << ": " << checked.error().message;
      EXPECT_EQ(checked->api().href(), parsed_url(row.api).href());
      EXPECT_EQ(checked->socket().href(), parsed_url(row.ws).href());
    }
  }
}

TEST(Endpoints, AnswerIsReadStrictly) {
  const Result<EndpointsAnswer> answer =
      json::read<EndpointsAnswer>(R"({"api_url":"https://a","ws_url":"wss://a","x":1})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ws_url, "wss://a");
  EXPECT_FALSE(json::read<EndpointsAnswer>(R"({"api_url":"https://a"})").has_value());
  EXPECT_FALSE(
      json::read<EndpointsAnswer>(R"({"api_url":"https://a","api_url":"https://b","ws_url":""})")
          .has_value());
}

TEST(Endpoints, DerivedAddressesKeepTheFragment) {
  const Result<ServerEndpoints> checked =
      check_server_endpoints({"https://a.example/base?v=2#f", "wss://a.example/socket?v=1#f"});
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(device_socket_url(*checked).href(), "wss://a.example/api/v1/ws/device#f");
  EXPECT_EQ(server_api_url(checked->api(), "/api/v1/auth/refresh").href(),
            "https://a.example/api/v1/auth/refresh#f");
  const Result<ServerEndpoints> plain =
      check_server_endpoints({"https://a.example", "wss://a.example/socket?v=1"});
  EXPECT_EQ(device_socket_url(*plain).href(), "wss://a.example/api/v1/ws/device");
}

TEST(Endpoints, ReconnectDelayTable) {
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {7, 60}, {4294967295u, 60}};
  for (const auto& [count, seconds] : rows)
    EXPECT_EQ(reconnect_delay(count), seconds) << count;
}

TEST(Endpoints, ResultRecordOfSuccessAndFailure) {
  const ResultRecord ok = build_result_record("c1", boost::json::object{{"n", 1}});
  EXPECT_EQ(json::write(ok), R"({"id":"c1","error":null,"kind":null,"value":{"n":1},"ok":true})");
  const ResultRecord failed =
      build_result_record("c2", fail(ErrorKind::kNotFound, "No such file."));
  EXPECT_EQ(json::write(failed),
            R"({"id":"c2","error":"No such file.","kind":"not_found","value":{},"ok":false})");
  const ResultRecord plain = build_result_record("c3", fail("Broken."));
  EXPECT_FALSE(plain.kind.has_value());
  EXPECT_TRUE(plain.value.empty());
}

TEST(Endpoints, AddressesMatchNode) {
  const std::vector<std::string> inputs = {"https://u@a.example:8443/api/public/endpoints",
                                           "http://127.0.0.1:8000",
                                           "ws://localhost:8000",
                                           "http://[::1]:8000",
                                           "wss://api.example:444/s",
                                           "http:/127.0.0.1",
                                           "wss://a.example/api/v1/ws/device#f",
                                           "not a url",
                                           "/relative"};
  testing::expect_parsed_as_node(inputs);
}

}  // namespace
}  // namespace tellune::shell_core
