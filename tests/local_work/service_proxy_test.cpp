// The local service proxy through the real device-link dispatch, against fake model and MCP
// services on loopback that record exactly what reaches them: the order of checks, the grant of
// each kind, the header allow-lists both ways, strict base64, the caps at and over the limit,
// redirects and proxies never used, and the time limit on an answer that never ends.

#include "src/local_work/service_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "src/app/app_services.hpp"
#include "src/device/running_calls.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using settings::Service;

constexpr std::string_view kOutsideGrant = "That request is outside this service's grant.";
constexpr std::string_view kUnreachable = "The local service could not be reached.";
constexpr std::string_view kStopped = "The local service stopped answering.";
constexpr std::string_view kModel = "qwen3:8b";

json::value b64(std::string_view bytes) {
  return json::string(base64_encode(bytes, kBase64Standard));
}

// What reached a fake service: one entry per request, headers as sent, names in lower case.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A fake local service: records each request, then lets the test's responder answer it.
class FakeService {
 public:
  using Responder = std::function<void(testing::Connection&, const Received&)>;

  explicit FakeService(Responder respond = ok_json,
                       std::optional<testing::CertificateAndKey> tls = std::nullopt)
      : respond_(std::move(respond)),
        server_(
            [this](testing::Connection& connection) {
              while (auto request = connection.read_request()) {
                Received seen{std::string(request->method_string()),
                              std::string(request->target()),
                              {},
                              std::move(request->body())};
                for (const auto& field : *request)
                  seen.headers.emplace_back(ascii_lower(std::string(field.name_string())),
                                            std::string(field.value()));
                {
                  std::lock_guard lock(mutex_);
                  received_.push_back(seen);
                }
                respond_(connection, seen);
              }
            },
            std::move(tls)) {}

  static void ok_json(testing::Connection& connection, const Received&) {
    connection.answer(200, R"({"ok":true})", "Content-Type: application/json\r\n");
  }

  std::string url(std::string_view path = "", std::string_view scheme = "http") const {
    return server_.url(scheme, path);
  }
  int accepted() const { return server_.accepted(); }
  int failed_handshakes() const { return server_.failed_handshakes(); }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Responder respond_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  testing::LoopbackServer server_;
};

class ServiceProxyTest : public ::testing::Test {
 protected:
  void approve(Service service) {
    ASSERT_TRUE(app::settings_of(work_.app()).add_local_service(std::move(service)));
  }
  void approve_model(const std::string& endpoint) {
    approve({"llm", "Local model", Service::Kind::kModel, endpoint, std::string(kModel)});
  }
  void approve_mcp(const std::string& endpoint) {
    approve({"tools", "Tools", Service::Kind::kMcp, endpoint, std::nullopt});
  }

  json::object call(const std::string& op, json::object args) {
    json::object frame = work_.call(op, std::move(args));
    frame.erase("id");
    frame.erase("type");
    return frame;
  }
  // The refusal text, checking that it went out as "denied"; otherwise the value as the link
  // writes it (keys in byte order).
  std::string outcome(const std::string& op, json::object args) {
    const json::object frame = call(op, std::move(args));
    if (frame.at("ok").as_bool())
      return json::serialize(frame.at("value"));
    EXPECT_EQ(frame.at("kind"), "denied") << json::serialize(frame);
    return std::string(frame.at("error").as_string());
  }
  // A successful request's reply.
  json::object reply(json::object args) {
    const json::object frame = call("service.request", std::move(args));
    EXPECT_TRUE(frame.at("ok").as_bool()) << json::serialize(frame);
    return frame.contains("value") ? frame.at("value").as_object() : json::object();
  }

  static json::object model_request(std::string_view body, json::object extra = {}) {
    json::object args{
        {"service", "llm"}, {"method", "POST"}, {"path", "/chat/completions"}, {"body", b64(body)}};
    for (auto& [key, value] : extra)
      args[key] = value;
    return args;
  }
  static json::object mcp_request(std::string_view method, json::object extra = {}) {
    json::object args{{"service", "tools"}, {"method", method}};
    for (auto& [key, value] : extra)
      args[key] = value;
    return args;
  }

  testing::WorkApp work_;
};

std::string chat(std::string_view model) {
  return "{\"model\": \"" + std::string(model) + "\",\n \"messages\": []}";
}

TEST_F(ServiceProxyTest, TheServiceIsCheckedBeforeTheOperation) {
  approve_model("http://localhost:11434/v1");
  approve_mcp("http://[0:0:0:0:0:0:0:1]:9000/mcp/");
  approve({"edited", "Edited", Service::Kind::kMcp, "http://192.168.1.20:9000", std::nullopt});
  struct Case {
    std::string op;
    json::object args;
    std::string expected;
  };
  const Case cases[] = {
      {"service.frobnicate", {{"service", "llm"}}, "Unknown local service operation."},
      {"service.frobnicate", {}, "Name an approved local service."},
      {"service.describe", {{"service", 5}}, "Name an approved local service."},
      {"service.describe",
       {{"service", "LLM"}},
       "This local service has not been approved, or was removed."},
      {"service.describe",
       {{"service", "edited"}},
       "Local services must listen on 127.0.0.1, localhost or [::1]."},
      {"service.request",
       {{"service", "edited"}, {"method", "GET"}},
       "Local services must listen on 127.0.0.1, localhost or [::1]."},
      {"service.request", {{"service", "llm"}}, "No method was supplied."},
      {"service.request",
       {{"service", "tools"}, {"method", json::array{"POST"}}},
       "No method was supplied."},
      {"service.describe",
       {{"service", "llm"}},
       R"({"endpoint":"http://127.0.0.1:11434/v1","id":"llm","kind":"model","model":"qwen3:8b","name":"Local model"})"},
      {"service.describe",
       {{"service", "tools"}},
       R"({"endpoint":"http://[::1]:9000/mcp","id":"tools","kind":"mcp","model":null,"name":"Tools"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.op, c.args), c.expected) << c.op << " " << json::serialize(c.args);
}

TEST_F(ServiceProxyTest, RequestsOutsideTheGrantNeverReachTheService) {
  FakeService service;
  approve_model(service.url("/v1"));
  approve_mcp(service.url("/mcp"));
  struct Case {
    json::object args;
    std::string expected;
  };
  const std::string ok_chat = chat(kModel);
  std::string too_long_text(16 * 1024 * 1024 + 1, '!');
  const Case cases[] = {
      {mcp_request("GET", {{"path", "/"}}), std::string(kOutsideGrant)},
      {mcp_request("POST", {{"path", "/"}}), std::string(kOutsideGrant)},
      {mcp_request("POST", {{"path", "/x"}}), std::string(kOutsideGrant)},
      {mcp_request("post"), std::string(kOutsideGrant)},
      {mcp_request("PUT"), std::string(kOutsideGrant)},
      {mcp_request("PATCH"), std::string(kOutsideGrant)},
      {model_request(ok_chat, {{"method", "GET"}}), std::string(kOutsideGrant)},
      {model_request(ok_chat, {{"path", "/chat/completions/"}}), std::string(kOutsideGrant)},
      {model_request(ok_chat, {{"path", "/api/chat/completions"}}), std::string(kOutsideGrant)},
      {model_request(ok_chat, {{"path", nullptr}}), std::string(kOutsideGrant)},
      {model_request(chat("QWEN3:8B")), "This model was not approved."},
      {model_request(R"([{"model":"qwen3:8b"}])"), "This model was not approved."},
      {model_request(R"({"model":["qwen3:8b"]})"), "This model was not approved."},
      {model_request(R"({"messages":[]})"), "This model was not approved."},
      {model_request("model: qwen3:8b"), "Invalid model request."},
      {model_request(""), "Invalid model request."},
      {model_request(ok_chat, {{"body", "eyJ9"}}), "Invalid model request."},
      {model_request(ok_chat, {{"body", "eyJ"}}), "Invalid request encoding."},
      {model_request(ok_chat, {{"body", "eyJt\nb2RlbCI6MX0="}}), "Invalid request encoding."},
      {model_request(ok_chat, {{"body", "eyJ9 "}}), "Invalid request encoding."},
      {mcp_request("POST", {{"body", too_long_text}}), "The local request is too large."},
  };
  for (const Case& c : cases) {
    const std::string shown = json::serialize(c.args).substr(0, 160);
    EXPECT_EQ(outcome("service.request", c.args), c.expected) << shown;
  }
  EXPECT_EQ(service.accepted(), 0);
}

TEST_F(ServiceProxyTest, AnMcpGetIsAnsweredHereWithoutAService) {
  approve_mcp(testing::closed_loopback_url() + "mcp");
  EXPECT_EQ(outcome("service.request", mcp_request("GET")),
            R"({"body":"","headers":{},"status":405})");
  EXPECT_EQ(outcome("service.request", mcp_request("POST")), kUnreachable);
}

TEST_F(ServiceProxyTest, AModelRequestCarriesOnlyAllowedHeadersAndTheBodyAsGiven) {
  FakeService service([](testing::Connection& connection, const Received&) {
    connection.answer(200, R"({"choices":[]})",
                      "Content-Type: application/json\r\nMcp-Session-Id: s-1\r\n"
                      "Set-Cookie: a=b\r\nX-Upstream-Secret: 42\r\nLocation: /elsewhere\r\n");
  });
  approve_model(service.url("/v1/"));
  const std::string body = chat(kModel);
  const json::object answer = reply(model_request(body, {{"headers",
                                                          {{"content-type", "application/json"},
                                                           {"Accept", "text/html"},
                                                           {"accept", "text/event-stream"},
                                                           {"authorization", "Bearer secret"},
                                                           {"host", "evil.test"},
                                                           {"mcp-session-id", 7},
                                                           {"last-event-id", "e-9"},
                                                           {"x-forwarded-for", "1.2.3.4"}}}}));
  EXPECT_EQ(answer.at("status"), 200);
  EXPECT_EQ(answer.at("headers"),
            (json::object{{"content-type", "application/json"}, {"mcp-session-id", "s-1"}}));
  EXPECT_EQ(answer.at("body"), b64(R"({"choices":[]})"));

  const std::vector<Received> received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/chat/completions");
  EXPECT_EQ(received[0].body, body);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1:" + service.url().substr(service.url().rfind(':') + 1)},
      {"content-type", "application/json"},
      {"accept", "text/event-stream"},
      {"last-event-id", "e-9"},
      {"content-length", std::to_string(body.size())}};
  auto sorted = [](auto headers) {
    std::ranges::sort(headers);
    return headers;
  };
  EXPECT_EQ(sorted(received[0].headers), sorted(expected));
}

TEST_F(ServiceProxyTest, McpExchangesPassSessionHeadersBothWays) {
  FakeService service([](testing::Connection& connection, const Received& request) {
    if (request.method == "DELETE") {
      connection.answer(204, "", "Mcp-Protocol-Version: 2025-06-18\r\n");
      return;
    }
    connection.answer(200, "{}",
                      "content-type: application/json\r\nContent-Type: text/plain\r\n"
                      "Mcp-Protocol-Version: 2025\xff\r\nmcp-session-id: s\t1\r\n");
  });
  approve_mcp(service.url("/mcp"));
  const json::object posted = reply(mcp_request(
      "POST", {{"body", b64(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")},
               {"headers", {{"mcp-session-id", "s-1"}, {"mcp-protocol-version", "2025-06-18"}}}}));
  EXPECT_EQ(posted.at("status"), 200);
  EXPECT_EQ(posted.at("headers"),
            (json::object{{"content-type", "application/json"}, {"mcp-session-id", "s\t1"}}));

  const json::object ended = reply(mcp_request("DELETE", {{"body", 5}}));
  EXPECT_EQ(ended.at("status"), 204);
  EXPECT_EQ(ended.at("headers"), (json::object{{"mcp-protocol-version", "2025-06-18"}}));
  EXPECT_EQ(ended.at("body"), "");

  const std::vector<Received> received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/mcp");
  EXPECT_EQ(received[0].body, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_NE(std::ranges::find(received[0].headers, std::pair<std::string, std::string>(
                                                       "mcp-protocol-version", "2025-06-18")),
            received[0].headers.end());
  EXPECT_EQ(received[1].method, "DELETE");
  EXPECT_EQ(received[1].body, "");
  EXPECT_NE(std::ranges::find(received[1].headers,
                              std::pair<std::string, std::string>("content-length", "0")),
            received[1].headers.end());
  // Each call has a connection of its own.
  EXPECT_EQ(service.accepted(), 2);
}

TEST_F(ServiceProxyTest, EveryStatusIsAReplyAndARedirectIsNeverFollowed) {
  FakeService elsewhere;
  const std::string target = elsewhere.url("/chat/completions");
  FakeService service([&](testing::Connection& connection, const Received& request) {
    if (request.target == "/moved/chat/completions")
      connection.answer(302, "", "Location: " + target + "\r\n");
    else
      connection.answer(500, "boom");
  });
  approve_model(service.url("/moved"));
  const json::object moved = reply(model_request(chat(kModel)));
  EXPECT_EQ(moved.at("status"), 302);
  EXPECT_EQ(moved.at("headers"), json::object());
  approve_model(service.url("/broken"));
  const json::object broken = reply(model_request(chat(kModel)));
  EXPECT_EQ(broken.at("status"), 500);
  EXPECT_EQ(broken.at("body"), b64("boom"));
  EXPECT_EQ(elsewhere.accepted(), 0);
}

TEST_F(ServiceProxyTest, AHeaderValueCannotSmuggleAnotherHeader) {
  FakeService service;
  approve_mcp(service.url("/mcp"));
  for (const char* value : {"application/json\r\nX-Injected: 1", "a\nb", "a\rb"}) {
    EXPECT_EQ(
        outcome("service.request", mcp_request("POST", {{"headers", {{"content-type", value}}}})),
        kUnreachable)
        << value;
  }
  EXPECT_TRUE(service.received().empty());
}

TEST_F(ServiceProxyTest, AProxyInTheEnvironmentIsNeverUsed) {
  FakeService proxy([](testing::Connection& connection, const Received&) {
    connection.answer(200, "via proxy");
  });
  FakeService service;
  approve_mcp(service.url("/mcp"));
  const std::string proxy_url = proxy.url();
  testing::ScopedEnv http_proxy("http_proxy", proxy_url);
  testing::ScopedEnv all_proxy("all_proxy", proxy_url);
  testing::ScopedEnv all_proxy_upper("ALL_PROXY", proxy_url);
  testing::ScopedEnv no_proxy("no_proxy", "");
  testing::ScopedEnv no_proxy_upper("NO_PROXY", "");
  const json::object answer = reply(mcp_request("POST"));
  EXPECT_EQ(answer.at("body"), b64(R"({"ok":true})"));
  EXPECT_EQ(service.received().size(), 1u);
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(ServiceProxyTest, BodiesAreCappedAtEightMebibytesEachWay) {
  constexpr std::size_t kCap = 8 * 1024 * 1024;
  FakeService service([](testing::Connection& connection, const Received& request) {
    // The request says how large an answer it wants.
    connection.answer(200, std::string(request.body.size() == 1 ? kCap + 1 : kCap, 'a'));
  });
  approve_mcp(service.url("/mcp"));
  const std::string at_cap(kCap, 'x');
  const json::object answer = reply(mcp_request("POST", {{"body", b64(at_cap)}}));
  EXPECT_EQ(answer.at("body"), b64(std::string(kCap, 'a')));
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].body, at_cap);

  EXPECT_EQ(outcome("service.request", mcp_request("POST", {{"body", b64(at_cap + "x")}})),
            "The local request is too large.");
  EXPECT_EQ(service.received().size(), 1u);

  EXPECT_EQ(outcome("service.request", mcp_request("POST", {{"body", b64("1")}})),
            "The local service's answer is too large.");
}

TEST_F(ServiceProxyTest, AnHttpsServiceNeedsACertificateTheSystemTrusts) {
  FakeService service(FakeService::ok_json, testing::test_certificates().server);
  approve_mcp(service.url("/mcp", "https"));
  EXPECT_EQ(outcome("service.request", mcp_request("POST")), kUnreachable);
  EXPECT_TRUE(service.received().empty());
}

// An event stream: two events, then either the end or nothing more.
void event_stream(testing::Connection& connection, bool close) {
  connection.write(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (std::string_view event : {"data: one\n\n", "data: two\n\n"}) {
    std::ostringstream chunk;
    chunk << std::hex << event.size() << "\r\n" << event << "\r\n";
    connection.write(chunk.str());
  }
  if (close)
    connection.write("0\r\n\r\n");
  else
    connection.hold();
}

TEST_F(ServiceProxyTest, AnEventStreamComesBackWholeOnceClosed) {
  FakeService service(
      [](testing::Connection& connection, const Received&) { event_stream(connection, true); });
  approve_mcp(service.url("/mcp"));
  const json::object answer = reply(mcp_request("POST"));
  EXPECT_EQ(answer.at("headers"), (json::object{{"content-type", "text/event-stream"}}));
  EXPECT_EQ(answer.at("body"), b64("data: one\n\ndata: two\n\n"));
}

// With the limit shortened: the time an exchange may take covers the whole answer.
TEST_F(ServiceProxyTest, TheTimeLimitCoversTheWholeExchange) {
  work_.app().manage(ServiceLimits{.exchange = 2s});
  FakeService endless(
      [](testing::Connection& connection, const Received&) { event_stream(connection, false); });
  FakeService silent([](testing::Connection& connection, const Received&) { connection.hold(); });
  approve_mcp(endless.url("/mcp"));
  EXPECT_EQ(outcome("service.request", mcp_request("POST")), kStopped);
  approve_mcp(silent.url("/mcp"));
  EXPECT_EQ(outcome("service.request", mcp_request("POST")), kUnreachable);
  EXPECT_EQ(silent.received().size(), 1u);
}

TEST_F(ServiceProxyTest, ACancelledCallClosesItsConnection) {
  std::atomic<bool> closed = false;
  FakeService silent([&](testing::Connection& connection, const Received&) {
    connection.hold();
    closed = true;
  });
  approve_mcp(silent.url("/mcp"));
  std::atomic<int> sent = 0;
  device::ResultSender sender = [&](device::DeviceFrame) {
    ++sent;
    return true;
  };
  device::RunningCalls calls(work_.runtime().executor());
  device::start_device_call(
      calls, work_.app(), device::CallFrame{"c1", "service.request", mcp_request("POST")}, sender);
  ASSERT_TRUE(testing::wait_until([&] { return silent.received().size() == 1; }, 20s));
  const std::shared_ptr<async::StopSignal> c1_ended = calls.cancel("c1");
  ASSERT_TRUE(c1_ended);
  async::run(work_.runtime(), c1_ended->wait());
  EXPECT_TRUE(testing::wait_until([&] { return closed.load(); }, 20s));
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace tellune::local_work
