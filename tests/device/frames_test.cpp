#include "src/device/frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <string>
#include <string_view>

#include "base/url/url.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::device {
namespace {

struct ReadCase {
  std::string_view name;
  std::string_view text;
  // The frame as this computer understood it, written back in canonical form; empty when the
  // text must be unreadable.
  std::string_view read_as;
};

constexpr ReadCase kReadCases[] = {
    {"call without args", R"({"type":"call","id":"c1","op":"system.info"})",
     R"({"type":"call","id":"c1","op":"system.info","args":{}})"},
    {"tag last, unknown member skipped",
     R"({"op":"fs.read","args":{"path":"a"},"type":"call","id":"c2","trace":1})",
     R"({"type":"call","id":"c2","op":"fs.read","args":{"path":"a"}})"},
    {"whitespace around the object", " \n\t{\"type\":\"cancel\",\"id\":\"c1\"}\r\n ",
     R"({"type":"cancel","id":"c1"})"},
    {"cancel skips op and a non-object args", R"({"type":"cancel","id":"c1","op":"x","args":5})",
     R"({"type":"cancel","id":"c1"})"},
    {"a skipped member may repeat", R"({"type":"cancel","id":"c1","x":1,"x":[2]})",
     R"({"type":"cancel","id":"c1"})"},
    {"args keep nested values",
     R"({"type":"call","id":"c4","op":"fs.write","args":{"b":[1,{"c":null}],"a":"é"}})",
     R"({"type":"call","id":"c4","op":"fs.write","args":{"a":"é","b":[1,{"c":null}]}})"},
    {"array form", R"(["cancel","c9"])", R"({"type":"cancel","id":"c9"})"},
    {"args null", R"({"type":"call","id":"c3","op":"fs.read","args":null})", ""},
    {"args array", R"({"type":"call","id":"c3","op":"fs.read","args":[]})", ""},
    {"args string", R"({"type":"call","id":"c3","op":"fs.read","args":"{}"})", ""},
    {"args number", R"({"type":"call","id":"c3","op":"fs.read","args":1})", ""},
    {"args bool", R"({"type":"call","id":"c3","op":"fs.read","args":true})", ""},
    {"id number", R"({"type":"call","id":7,"op":"fs.read"})", ""},
    {"id null", R"({"type":"call","id":null,"op":"fs.read"})", ""},
    {"op object", R"({"type":"call","id":"c1","op":{}})", ""},
    {"call without op", R"({"type":"call","id":"c1"})", ""},
    {"call without id", R"({"type":"call","op":"system.info"})", ""},
    {"cancel without id", R"({"type":"cancel"})", ""},
    {"no tag", R"({"id":"c1"})", ""},
    {"tag not a string", R"({"type":5,"id":"c1"})", ""},
    {"tag null", R"({"type":null,"id":"c1"})", ""},
    {"tag of another case", R"({"type":"Call","id":"c1","op":"x"})", ""},
    {"ping from the server", R"({"type":"ping"})", ""},
    {"result from the server", R"({"type":"result","id":"c1","ok":true,"value":{}})", ""},
    {"duplicate id", R"({"type":"call","id":"a","id":"b","op":"x"})", ""},
    {"duplicate tag", R"({"type":"call","type":"call","id":"a","op":"x"})", ""},
    {"duplicate id, the same twice", R"({"type":"call","id":"a","id":"a","op":"x"})", ""},
    {"duplicate op without an id", R"({"type":"call","op":"x","op":"y"})", ""},
    {"duplicate id in a cancel", R"({"type":"cancel","id":"a","id":"b"})", ""},
    {"second object after the frame", R"({"type":"cancel","id":"c1"}{"type":"cancel","id":"c2"})",
     ""},
    {"trailing text", R"({"type":"cancel","id":"c1"} x)", ""},
    {"not an object", R"("call")", ""},
    {"empty message", "", ""},
    {"not JSON", "call c1", ""},
    {"cut short", R"({"type":"call","id":"c1","op":"x")", ""},
};

TEST(ServerFrameRead, Cases) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    const Result<ServerFrame> frame = read_server_frame(c.text);
    if (c.read_as.empty()) {
      ASSERT_FALSE(frame) << json::write(*frame);
      EXPECT_FALSE(frame.error().message.empty());
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(json::write(*frame), c.read_as);
  }
}

TEST(ServerFrameRead, ACallWhoseArgumentsRepeatAMemberIsReadForItsRefusal) {
  for (const std::string_view text :
       {R"({"type":"call","id":"d1","op":"screen.act","args":{"x":10,"x":700}})",
        R"({"type":"call","id":"d1","op":"screen.act",)"
        R"("args":{"action":{"action":"move","x":10,"y":1,"x":700}}})",
        R"({"args":{"a":[{"k":1,"k":2}]},"type":"call","id":"d1","op":"fs.write"})"}) {
    SCOPED_TRACE(text);
    const Result<ServerFrame> frame = read_server_frame(text);
    ASSERT_TRUE(frame) << frame.error().message;
    const auto* call = std::get_if<CallFrame>(&*frame);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, "d1");
    EXPECT_TRUE(call->args.empty());
    ASSERT_TRUE(call->refusal);
    EXPECT_TRUE(
        call->refusal->starts_with("The call's arguments cannot be read: duplicate field `"))
        << *call->refusal;
    EXPECT_TRUE(call->refusal->ends_with("."));
  }
  const Result<ServerFrame> plain =
      read_server_frame(R"({"type":"call","id":"c1","op":"x","args":{"a":{"a":1}}})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(std::get<CallFrame>(*plain).refusal);
}

// The server waits for an answer to every call: one that gives `op` or `args` twice is refused
// on its id, as one whose arguments repeat a member is.
TEST(ServerFrameRead, ACallThatRepeatsAMemberOfItsOwnIsReadForItsRefusalOnItsId) {
  struct Case {
    std::string_view text;
    std::string_view member;
  };
  const Case cases[] = {
      {R"({"type":"call","id":"f1","op":"system.info","op":"screen.release"})", "op"},
      {R"({"type":"call","id":"f1","op":"x","args":{},"args":{"a":1}})", "args"},
      {R"({"op":"x","args":{"k":1,"k":2},"args":{},"type":"call","id":"f1"})", "args"},
      {R"({"id":"f1","op":"a","type":"call","op":"b","args":5})", "op"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<ServerFrame> frame = read_server_frame(c.text);
    ASSERT_TRUE(frame) << frame.error().message;
    const auto* call = std::get_if<CallFrame>(&*frame);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, "f1");
    EXPECT_TRUE(call->op.empty());
    EXPECT_TRUE(call->args.empty());
    ASSERT_TRUE(call->refusal);
    EXPECT_TRUE(call->refusal->starts_with("The call cannot be read: duplicate field `" +
                                           std::string(c.member) + "`"))
        << *call->refusal;
    EXPECT_TRUE(call->refusal->ends_with(".")) << *call->refusal;
  }
}

// A number a double cannot hold: one too large leaves the call refused on its id, wherever in
// the arguments it stands; one too small reads as 0 and the call is read as it is.
TEST(ServerFrameRead, NumbersPastADoublesRangeAreRefusedOnTheCallsIdOrReadAsZero) {
  for (const std::string_view text :
       {R"({"type":"call","id":"n1","op":"screen.act","args":{"x":1e400}})",
        R"({"type":"call","id":"n1","op":"screen.act","args":{"a":[1,{"b":-12.5e999}]}})",
        R"({"args":{"x":123456789e301},"op":"fs.read","type":"call","id":"n1"})"}) {
    SCOPED_TRACE(text);
    const Result<ServerFrame> frame = read_server_frame(text);
    ASSERT_TRUE(frame) << frame.error().message;
    const auto* call = std::get_if<CallFrame>(&*frame);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, "n1");
    EXPECT_TRUE(call->op.empty());
    EXPECT_TRUE(call->args.empty());
    EXPECT_EQ(call->refusal, "The call's arguments cannot be read: a number is out of range.");
  }
  for (const std::string_view small :
       {"1e-400", "-1e-400", "0.000001e-320", "1234e-99999999999999999999"}) {
    SCOPED_TRACE(small);
    const std::string text =
        R"({"type":"call","id":"n2","op":"screen.act","args":{"x":)" + std::string(small) + "}}";
    const Result<ServerFrame> frame = read_server_frame(text);
    ASSERT_TRUE(frame) << frame.error().message;
    const auto& call = std::get<CallFrame>(*frame);
    EXPECT_FALSE(call.refusal);
    EXPECT_EQ(call.args.at("x"), boost::json::value(0.0));
  }
  // Outside the arguments a skipped member is never read as a number; a cancel reads no
  // arguments at all.
  EXPECT_FALSE(
      std::get<CallFrame>(*read_server_frame(R"({"type":"call","id":"n3","op":"x","trace":1e400})"))
          .refusal);
  EXPECT_TRUE(read_server_frame(R"({"type":"cancel","id":"n4","args":{"x":1e400}})"));
}

TEST(ServerFrameRead, CallMembersAreMovedOutWhole) {
  const Result<ServerFrame> frame =
      read_server_frame(R"({"type":"call","id":"c\"1","op":"fs.read","args":{"path":"a\nb"}})");
  ASSERT_TRUE(frame);
  const auto* call = std::get_if<CallFrame>(&*frame);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->id, "c\"1");
  EXPECT_EQ(call->op, "fs.read");
  EXPECT_EQ(call->args.at("path").as_string(), "a\nb");
}

struct WriteCase {
  std::string_view name;
  DeviceFrame frame;
  std::string_view text;
};

ResultFrame failed(std::string id, Error error) {
  return build_result_frame(std::move(id), std::unexpected(std::move(error)));
}

TEST(DeviceFrameWrite, Cases) {
  const WriteCase cases[] = {
      {"hello", hello_frame(),
       R"({"type":"hello","version":"0.2.0","capabilities":{"sandbox_modes":["read_only","full_access"],"screen":true,"routine_grants":true}})"},
      {"ping", PingFrame{}, R"({"type":"ping"})"},
      {"success has no error and no kind",
       build_result_frame("c1", boost::json::object{{"version", "0.2.0"}, {"platform", "linux"}}),
       R"({"type":"result","id":"c1","ok":true,"value":{"platform":"linux","version":"0.2.0"}})"},
      {"nested objects in byte order",
       build_result_frame(
           "c2", boost::json::parse(R"({"b":{"z":1,"Z":2,"é":3,"a":[{"y":0,"x":1}]},"a":null})")),
       R"({"type":"result","id":"c2","ok":true,"value":{"a":null,"b":{"Z":2,"a":[{"x":1,"y":0}],"z":1,"é":3}}})"},
      {"an operation's null value is carried", build_result_frame("c3", boost::json::value()),
       R"({"type":"result","id":"c3","ok":true,"value":null})"},
      {"failure with its kind", failed("c4", Error{"Cannot read /a: gone.", ErrorKind::kNotFound}),
       R"({"type":"result","id":"c4","ok":false,"value":{},"error":"Cannot read /a: gone.","kind":"not_found"})"},
      {"failure without a kind is denied", failed("c5", Error{"No root was named.", {}}),
       R"({"type":"result","id":"c5","ok":false,"value":{},"error":"No root was named.","kind":"denied"})"},
      {"escapes only quotes, backslashes and controls",
       failed("c\"6", Error{"a\"b\\c\nd\x01\x7f é ✓", ErrorKind::kIo}),
       "{\"type\":\"result\",\"id\":\"c\\\"6\",\"ok\":false,\"value\":{},"
       "\"error\":\"a\\\"b\\\\c\\nd\\u0001\x7f é ✓\",\"kind\":\"io\"}"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_frame_text(c.frame), c.text);
  }
}

TEST(DeviceFrameWrite, EveryKindHasItsWireName) {
  const std::pair<ErrorKind, std::string_view> kinds[] = {
      {ErrorKind::kDenied, "denied"},
      {ErrorKind::kNotFound, "not_found"},
      {ErrorKind::kIo, "io"},
      {ErrorKind::kTooLarge, "too_large"},
      {ErrorKind::kTimeout, "timeout"},
      {ErrorKind::kIsDir, "is_dir"},
      {ErrorKind::kReadOnly, "read_only"},
  };
  for (const auto& [kind, name] : kinds)
    EXPECT_EQ(failed("c", Error{"x.", kind}).kind, name);
}

// Frames written on a real device socket arrive as exactly one text message each, in order,
// whether written one by one or several in one write.
TEST(DeviceFrameWrite, SendsEachFrameAsOneTextMessage) {
  testing::TempDir dir;
  testing::FakeMorvik server(dir.path() / "morvik");
  const testing::IssuedSession session = server.open_session();
  const Result<url::Url> address =
      url::Url::parse("ws://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/ws/device");
  ASSERT_TRUE(address);
  const Result<platform::websocket::Endpoint> endpoint =
      platform::websocket::Endpoint::from_url(*address);
  ASSERT_TRUE(endpoint);

  const DeviceFrame frames[] = {
      hello_frame(),
      PingFrame{},
      build_result_frame("c1", boost::json::object{{"b", 1}, {"a", "x"}}),
      failed("c2", Error{"Not here.", ErrorKind::kNotFound}),
      PingFrame{},
  };
  boost::asio::io_context io;
  auto sent = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<Result<void>> {
        platform::websocket::ConnectOptions options;
        options.subprotocols = {"device", "access_token." + session.access_token};
        Result<platform::websocket::Client> socket =
            co_await platform::websocket::Client::connect(*endpoint, std::move(options));
        if (!socket)
          co_return fail(socket.error());
        for (std::size_t i = 0; i < 2; ++i) {
          const Result<void> written = co_await write_device_frame(*socket, frames[i]);
          if (!written)
            co_return written;
        }
        // The writer keeps its texts: a shorter batch after a longer one must carry nothing
        // of the earlier texts.
        FrameWriter writer(*socket);
        std::vector<DeviceFrame> together(std::begin(frames) + 2, std::end(frames) - 1);
        if (Result<void> written = co_await writer.write(std::move(together)); !written)
          co_return written;
        std::vector<DeviceFrame> last(std::end(frames) - 1, std::end(frames));
        co_return co_await writer.write(std::move(last));
      },
      boost::asio::use_future);
  io.run();
  const Result<void> outcome = sent.get();
  ASSERT_TRUE(outcome) << outcome.error().message;

  const auto received = server.wait_journal({{"kind", "ws_in"}}, std::size(frames));
  ASSERT_EQ(received.size(), std::size(frames));
  for (std::size_t i = 0; i < std::size(frames); ++i)
    EXPECT_EQ(received[i].at("text").as_string(), device_frame_text(frames[i]));
}

}  // namespace
}  // namespace tellune::device
