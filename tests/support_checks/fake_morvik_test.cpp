// Checks of fake-morvik itself, used from the outside as the application and its tests use
// it: plain HTTP requests, a websocket client standing in for the device, a headless browser
// for the console pages, and the control API through FakeMorvik.

#include "tests/support/fake_morvik.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace tellune::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};

// A private folder for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-morvik-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string base64url_decoded(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos)
      throw std::runtime_error("not base64url");
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

json::object token_payload(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << "not header.payload.signature";
  EXPECT_EQ(token.find('.', second + 1), std::string::npos);
  return json::parse(base64url_decoded(token.substr(first + 1, second - first - 1))).as_object();
}

std::string text_of(const json::value& value) {
  return json::value_to<std::string>(value);
}

// The device's end of the device websocket. Every step runs on the client's own loop with
// a time-out, so a server that never answers fails the step instead of hanging the test.
class DeviceClient {
 public:
  DeviceClient(int port, const std::string& protocols) : ws_(io_) {
    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(2), std::chrono::seconds(5), false});
    ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
      if (!protocols.empty())
        req.set(http::field::sec_websocket_protocol, protocols);
    }));
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"),
                                         static_cast<unsigned short>(port));
    failure_ = run([&]() -> asio::awaitable<void> {
      co_await beast::get_lowest_layer(ws_).async_connect(server, asio::use_awaitable);
      co_await ws_.async_handshake(answer_, "127.0.0.1:" + std::to_string(port),
                                   "/api/v1/ws/device", asio::use_awaitable);
    });
  }

  bool open() const { return failure_.empty(); }
  int status() const { return answer_.result_int(); }
  std::string selected() const { return std::string(answer_[http::field::sec_websocket_protocol]); }

  // The next text message, or "error: " and why none came.
  std::string read() {
    std::string text;
    const std::string failure = run([&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      co_await ws_.async_read(buffer, asio::use_awaitable);
      text = beast::buffers_to_string(buffer.data());
    });
    return failure.empty() ? text : "error: " + failure;
  }
  void write(const std::string& text) {
    const std::string failure = run([&]() -> asio::awaitable<void> {
      co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    });
    if (!failure.empty())
      throw std::runtime_error("device write: " + failure);
  }
  int close_code() const { return ws_.reason().code; }

 private:
  // Runs one step to its end; gives the failure's text, empty when it succeeded.
  template <typename Step>
  std::string run(Step step) {
    std::string failure;
    asio::co_spawn(io_, step, [&](std::exception_ptr error) {
      // The stream's own timers may still wait; the step is over.
      io_.stop();
      if (!error)
        return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& caught) {
        failure = caught.what();
      }
    });
    io_.restart();
    io_.run();
    return failure;
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type answer_;
  std::string failure_;
};

class FakeMorvikTest : public ::testing::Test {
 protected:
  FakeMorvikTest() : server_(temp_.path() / "server") {}

  FakeMorvik::HttpAnswer post(std::string_view path, const json::value& body) {
    return server_.http("POST", path, json::serialize(body), kJson);
  }

  std::string protocols_for(const std::string& access_token) {
    return "device, access_token." + access_token;
  }

  TempDir temp_;
  FakeMorvik server_;
};

TEST_F(FakeMorvikTest, AnnouncesEndpointsOnItsOwnLoopbackPort) {
  const auto answer = server_.http("GET", "/api/public/endpoints");
  ASSERT_EQ(answer.status, 200);
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(json::parse(answer.body),
            json::parse(R"({"api_url":"http://127.0.0.1:)" + port +
                        R"(","ws_url":"ws://127.0.0.1:)" + port + R"("})"));
}

TEST_F(FakeMorvikTest, ServesTheConsolePagesAndNothingElse) {
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/dashboard", 200},
      {"/desktop/blobby", 200},
      {"/desktop/quick-ask", 200},
      {"/desktop/readiness", 200},
      {"/en/desktop/readiness", 200},
      {"/desktop/readiness//", 200},
      {"/chat", 200},
      {"/inbox", 200},
      {"/runs", 200},
      {"/settings/profile", 200},
      {"/settings/desktop/blobby", 200},
      {"/auth/callback?code=x", 200},
      {"/desktop/readinessx", 404},
      {"/nowhere", 404},
      {"/api/v1/unknown", 404},
  };
  for (const auto& c : cases) {
    const auto answer = server_.http("GET", c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_THAT(answer.body, HasSubstr(R"(<script src="/__test/console.js">)")) << c.path;
    }
  }
}

TEST_F(FakeMorvikTest, PreviewAndRedeemFollowTheCodeState) {
  server_.add_pairing_code("GOOD-1", "valid", "ana@example.com");
  server_.add_pairing_code("OLD-1", "expired");
  const struct {
    const char* code;
    int status;
  } previews[] = {{"GOOD-1", 200}, {"OLD-1", 410}, {"NONE-1", 404}};
  for (const auto& c : previews)
    EXPECT_EQ(post("/api/v1/auth/pairing-codes/preview", {{"code", c.code}}).status, c.status)
        << c.code;
  EXPECT_EQ(json::parse(post("/api/v1/auth/pairing-codes/preview", {{"code", "GOOD-1"}}).body)
                .at("email"),
            "ana@example.com");

  EXPECT_EQ(post("/api/v1/auth/pairing-codes/redeem", {{"code", "OLD-1"}}).status, 410);
  EXPECT_EQ(post("/api/v1/auth/pairing-codes/redeem", {{"code", "GOOD-1"}}).status, 200);
  EXPECT_EQ(post("/api/v1/auth/pairing-codes/redeem", {{"code", "GOOD-1"}}).status, 410)
      << "a code is used once";
  EXPECT_EQ(post("/api/v1/auth/pairing-codes/preview", {{"code", "GOOD-1"}}).status, 410);
}

TEST_F(FakeMorvikTest, IssuedTokensCarryTheDeviceIdentity) {
  server_.add_pairing_code("GOOD-2");
  const auto answer = post("/api/v1/auth/pairing-codes/redeem", {{"code", "GOOD-2"}});
  ASSERT_EQ(answer.status, 200);
  const json::object pair = json::parse(answer.body).as_object();
  const json::object access = token_payload(text_of(pair.at("access_token")));
  const json::object refresh = token_payload(text_of(pair.at("refresh_token")));

  const json::object session = server_.sessions().at(0).as_object();
  EXPECT_EQ(access.at("type"), "access");
  EXPECT_EQ(refresh.at("type"), "refresh");
  for (const json::object* payload : {&access, &refresh}) {
    EXPECT_EQ(payload->at("sub"), session.at("sub"));
    EXPECT_EQ(payload->at("sid"), session.at("sid"));
  }
  EXPECT_EQ(text_of(session.at("email")), kFakeMorvikEmail);
}

TEST_F(FakeMorvikTest, RefreshReplacesTheRefreshToken) {
  const IssuedSession session = server_.open_session();
  const auto first = post("/api/v1/auth/refresh", {{"refresh_token", session.refresh_token}});
  ASSERT_EQ(first.status, 200);
  const std::string renewed = text_of(json::parse(first.body).at("refresh_token"));
  EXPECT_NE(renewed, session.refresh_token);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", session.refresh_token}}).status, 401)
      << "a superseded refresh token is refused";
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", renewed}}).status, 200);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", session.access_token}}).status, 401)
      << "an access token is no refresh token";
  EXPECT_EQ(server_
                .http("POST", "/api/v1/auth/refresh",
                      json::serialize(json::object{{"refresh_token", renewed}}))
                .status,
            415)
      << "the body must be sent as JSON";
}

TEST_F(FakeMorvikTest, RegistrationNeedsTheBearerAccessToken) {
  const IssuedSession session = server_.open_session();
  const std::string body = R"({"platform":"linux","version":"0.2.0"})";
  const struct {
    std::string authorization;
    int status;
  } cases[] = {
      {"", 401},
      {"Bearer " + session.refresh_token, 401},
      {"Token " + session.access_token, 401},
      {"Bearer " + session.access_token, 200},
  };
  for (const auto& c : cases) {
    auto headers = kJson;
    if (!c.authorization.empty())
      headers["Authorization"] = c.authorization;
    EXPECT_EQ(server_.http("PUT", "/api/v1/sessions/current/app", body, headers).status, c.status)
        << c.authorization;
  }
  EXPECT_EQ(server_.sessions().at(0).at("app"), json::parse(body));
}

TEST_F(FakeMorvikTest, LogoutEndsTheSession) {
  const IssuedSession session = server_.open_session();
  EXPECT_EQ(post("/api/v1/auth/logout", {{"refresh_token", session.refresh_token}}).status, 204);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", session.refresh_token}}).status, 401);
  EXPECT_EQ(post("/api/v1/auth/logout", {{"refresh_token", session.refresh_token}}).status, 401);
  EXPECT_EQ(server_.sessions().at(0).at("revoked"), true);
}

TEST_F(FakeMorvikTest, ForcedAnswersLastTheirNumberOfTimes) {
  const IssuedSession session = server_.open_session();
  server_.fail_next("refresh", 401);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", session.refresh_token}}).status, 401);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", session.refresh_token}}).status, 200);

  server_.override_endpoint("endpoints", {{"body", "not json"}, {"times", 0}});
  for (int i = 0; i < 2; ++i) {
    const auto answer = server_.http("GET", "/api/public/endpoints");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "not json");
  }
  server_.clear_override("endpoints");
  EXPECT_THAT(server_.http("GET", "/api/public/endpoints").body, HasSubstr("api_url"));
}

TEST_F(FakeMorvikTest, DeviceSocketWantsTheDeviceSubprotocolAndAValidAccessToken) {
  const IssuedSession session = server_.open_session();
  const struct {
    std::string protocols;
    int status;
  } cases[] = {
      {"", 401},
      {"device", 401},
      {"device, access_token.not-a-token", 401},
      {"device, access_token." + session.refresh_token, 401},
      {"access_token." + session.access_token, 401},
      {protocols_for(session.access_token), 101},
  };
  for (const auto& c : cases) {
    DeviceClient device(server_.port(), c.protocols);
    EXPECT_EQ(device.status(), c.status) << c.protocols;
    EXPECT_EQ(device.open(), c.status == 101) << c.protocols;
    if (device.open()) {
      EXPECT_EQ(device.selected(), "device");
    }
  }
}

TEST_F(FakeMorvikTest, HandshakeModesAnswerAsTold) {
  const IssuedSession session = server_.open_session();
  const struct {
    const char* mode;
    const char* selected;
  } cases[] = {{"no_subprotocol", ""}, {"foreign_subprotocol", "morvik-other"}};
  for (const auto& c : cases) {
    server_.set_handshake(c.mode);
    DeviceClient device(server_.port(), protocols_for(session.access_token));
    EXPECT_EQ(device.status(), 101) << c.mode;
    EXPECT_EQ(device.selected(), c.selected) << c.mode;
  }

  server_.set_handshake("hang");
  DeviceClient held(server_.port(), protocols_for(session.access_token));
  EXPECT_FALSE(held.open()) << "the upgrade is never answered";
  EXPECT_EQ(server_.journal({{"kind", "http"}, {"held", "true"}}).size(), 1u);
}

TEST_F(FakeMorvikTest, CallsAndCancelsReachTheDeviceAndResultsComeBack) {
  const IssuedSession session = server_.open_session();
  DeviceClient device(server_.port(), protocols_for(session.access_token));
  ASSERT_TRUE(device.open());
  server_.wait_device();

  EXPECT_EQ(server_.call("system.info", json::object{}, "c1"), "c1");
  EXPECT_EQ(device.read(), R"({"type":"call","id":"c1","op":"system.info","args":{}})");
  const std::string picked = server_.call("fs.read", std::nullopt);
  EXPECT_EQ(device.read(), R"({"type":"call","id":")" + picked + R"(","op":"fs.read"})");
  server_.call("fs.read", json::value(nullptr), "c3");
  EXPECT_EQ(device.read(), R"({"type":"call","id":"c3","op":"fs.read","args":null})");
  server_.cancel("c1");
  EXPECT_EQ(device.read(), R"({"type":"cancel","id":"c1"})");
  server_.send_text("not a frame");
  EXPECT_EQ(device.read(), "not a frame");

  const std::string result = R"({"type":"result","id":"c1","ok":true,"value":{"a":1}})";
  device.write(R"({"type":"ping"})");
  device.write(result);
  device.write(R"({"type":"result","id":"c1","ok":false,"value":{},"error":"E.","kind":"io"})");
  const auto both = server_.results("c1", 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], json::parse(result));
  EXPECT_EQ(both[1].at("kind"), "io");
  EXPECT_EQ(server_.journal({{"kind", "ws_in"}, {"frame.type", "ping"}}).at(0).at("text"),
            R"({"type":"ping"})")
      << "frames are journaled as sent";
  EXPECT_THROW(server_.results("c9", 1, FakeMorvik::Seconds(0.2)), std::runtime_error);
}

TEST_F(FakeMorvikTest, ClosesReachTheDeviceWithTheirCode) {
  for (int code : {4403, 1000}) {
    const IssuedSession session = server_.open_session();
    DeviceClient device(server_.port(), protocols_for(session.access_token));
    ASSERT_TRUE(device.open());
    server_.wait_device();
    server_.close_device(code);
    EXPECT_THAT(device.read(), HasSubstr("error"));
    EXPECT_EQ(device.close_code(), code);
    server_.wait_journal({{"kind", "ws_close"}, {"by", "server"}}, code == 4403 ? 1 : 2);
  }
  EXPECT_THROW(server_.close_device(1000), std::runtime_error) << "no device is left";
}

TEST_F(FakeMorvikTest, DroppingTheConnectionSendsNoClose) {
  const IssuedSession session = server_.open_session();
  DeviceClient device(server_.port(), protocols_for(session.access_token));
  ASSERT_TRUE(device.open());
  server_.drop_device();
  EXPECT_THAT(device.read(), HasSubstr("error"));
  EXPECT_EQ(device.close_code(), 0);
}

TEST_F(FakeMorvikTest, RevocationClosesWith4403AndEndsTheTokens) {
  const IssuedSession kept = server_.open_session();
  const IssuedSession revoked = server_.open_session();
  DeviceClient device(server_.port(), protocols_for(revoked.access_token));
  ASSERT_TRUE(device.open());
  server_.revoke(revoked.sid);
  EXPECT_THAT(device.read(), HasSubstr("error"));
  EXPECT_EQ(device.close_code(), 4403);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", revoked.refresh_token}}).status, 401);
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh_token", kept.refresh_token}}).status, 200);
  EXPECT_EQ(DeviceClient(server_.port(), protocols_for(revoked.access_token)).status(), 401);
}

TEST_F(FakeMorvikTest, JournalHoldsEveryRequestInOrderAndNoSecret) {
  server_.add_pairing_code("SECRET-CODE-7");
  post("/api/v1/auth/pairing-codes/preview", {{"code", "SECRET-CODE-7"}});
  const json::object pair =
      json::parse(post("/api/v1/auth/pairing-codes/redeem", {{"code", "SECRET-CODE-7"}}).body)
          .as_object();
  const std::string access = text_of(pair.at("access_token"));
  const std::string refresh = text_of(pair.at("refresh_token"));
  auto bearer = kJson;
  bearer["Authorization"] = "Bearer " + access;
  server_.http("PUT", "/api/v1/sessions/current/app", R"({"platform":"linux","version":"0.2.0"})",
               bearer);
  const json::object renewed =
      json::parse(post("/api/v1/auth/refresh", {{"refresh_token", refresh}}).body).as_object();
  {
    DeviceClient device(server_.port(), protocols_for(text_of(renewed.at("access_token"))));
    ASSERT_TRUE(device.open());
    device.write(R"({"type":"result","id":"x","ok":true,"value":{"echo":")" + refresh + R"("}})");
    server_.results("x");
  }
  post("/__test/report", {{"command", "device_link"}, {"args", {{"code", "SECRET-CODE-7"}}}});
  post("/api/v1/auth/logout", {{"refresh_token", text_of(renewed.at("refresh_token"))}});

  std::vector<std::string> paths;
  for (const json::object& request : server_.requests())
    paths.push_back(text_of(request.at("path")));
  EXPECT_THAT(paths, ::testing::ElementsAre("/api/v1/auth/pairing-codes/preview",
                                            "/api/v1/auth/pairing-codes/redeem",
                                            "/api/v1/sessions/current/app", "/api/v1/auth/refresh",
                                            "/api/v1/ws/device", "/api/v1/auth/logout"));
  const auto upgrade = server_.requests().at(4);
  EXPECT_EQ(text_of(upgrade.at("headers").at("sec-websocket-protocol")),
            "device, access_token." + journal_fingerprint(text_of(renewed.at("access_token"))));
  EXPECT_EQ(text_of(server_.requests().at(2).at("headers").at("authorization")),
            "Bearer " + journal_fingerprint(access));
  EXPECT_EQ(text_of(server_.requests().at(0).at("body").at("code")),
            journal_fingerprint("SECRET-CODE-7"));

  for (const std::string& secret :
       {std::string("SECRET-CODE-7"), access, refresh, text_of(renewed.at("access_token")),
        text_of(renewed.at("refresh_token"))}) {
    EXPECT_FALSE(server_.journal_contains(secret));
    EXPECT_TRUE(server_.journal_contains(journal_fingerprint(secret)));
  }

  std::ifstream lines(server_.journal_path());
  std::int64_t last = 0;
  for (std::string line; std::getline(lines, line);) {
    const json::object record = json::parse(line).as_object();
    EXPECT_EQ(record.at("seq").as_int64(), last + 1);
    last = record.at("seq").as_int64();
  }
  EXPECT_GT(last, 0);
}

TEST_F(FakeMorvikTest, PageScriptIsServedToThePages) {
  EXPECT_EQ(server_.http("GET", "/__test/page.js").body, "");
  server_.set_page_script("fakeMorvik.invoke('device_status');");
  EXPECT_EQ(server_.http("GET", "/__test/page.js").body, "fakeMorvik.invoke('device_status');");
  std::ifstream in(server_.dir() / "page.js");
  EXPECT_TRUE(in.good());
}

// The console script in a real browser: with no desktop bridge on the page, every command it
// was told to call is reported as refused, and the load itself is reported first.
TEST_F(FakeMorvikTest, ConsolePageReportsThroughARealBrowser) {
  server_.set_page_script("fakeMorvik.invoke('from_script', {n: 2});");
  const std::string page =
      server_.url() + "dashboard?invoke=device_link&args=%7B%22code%22%3A%22ZX-9%22%7D";
  const std::string command =
      "chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--user-data-dir='" +
      (temp_.path() / "browser").string() + "' --virtual-time-budget=3000 --dump-dom '" + page +
      "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  const auto loaded = server_.wait_reports({{"report.loaded", "true"}});
  EXPECT_EQ(loaded.at(0).at("bridge"), "undefined");
  EXPECT_EQ(loaded.at(0).at("page"), "/dashboard");
  const auto linked = server_.wait_reports({{"report.command", "device_link"}});
  EXPECT_EQ(linked.at(0).at("ok"), false);
  EXPECT_EQ(linked.at(0).at("error"), "no bridge");
  EXPECT_EQ(text_of(linked.at(0).at("args").at("code")), journal_fingerprint("ZX-9"));
  const auto scripted = server_.wait_reports({{"report.command", "from_script"}});
  EXPECT_EQ(scripted.at(0).at("args"), json::parse(R"({"n":2})"));
  EXPECT_FALSE(server_.journal_contains("ZX-9"));
}

}  // namespace
}  // namespace tellune::test
