#pragma once

// The frames of the device link: one JSON object per websocket text message. The server sends
// calls and cancellations (`ServerFrame`); this computer sends its hello, keep-alive pings and
// the result of each call (`DeviceFrame`).
//
// Reading is strict: the tag `type` may stand anywhere among the members but must be exactly
// "call" or "cancel"; `id` and `op` must be strings; `args`, when present, must be an object
// (absent means empty); a member a frame does not read is skipped whatever its value; the tag
// or a member a frame reads given twice, or anything but whitespace after the object, makes
// the frame unreadable. (The codec's array form of a tagged record is accepted too; the server
// sends objects only.)
//
// Writing is exact and compact: `type` first, then the members in declaration order; a
// result's `error` and `kind` are left out unless the call failed; the members of free-form
// objects (a result's `value` and everything nested in it) in ascending byte order of keys.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "platform/websocket.hpp"

namespace tellune::device {

// The server asks this computer to run `op` with `args`; `id` matches the result to it.
struct CallFrame {
  std::string id;
  std::string op;
  boost::json::object args;
  // Not on the wire: set by read_server_frame when the call repeats a member, in its arguments
  // (which a later reader could no longer see) or of its own. Such a call is answered with it
  // and never run.
  std::optional<std::string> refusal{};
};

// The server withdraws the call `id`.
struct CancelFrame {
  std::string id;
};

using ServerFrame = std::variant<CallFrame, CancelFrame>;

// What this computer can do, announced in the hello.
struct DeviceCapabilities {
  // The folder access modes that local work supports.
  std::vector<std::string> sandbox_modes;
  bool screen = true;
  bool routine_grants = true;
};

struct HelloFrame {
  std::string version;
  DeviceCapabilities capabilities;
};

// The outcome of one call. A success carries the operation's value and no `error` or `kind`;
// a failure carries an empty object, the sentence for the person and its kind.
struct ResultFrame {
  std::string id;
  bool ok = false;
  boost::json::value value;
  std::optional<std::string> error;
  std::optional<std::string> kind;
};

struct PingFrame {};

using DeviceFrame = std::variant<HelloFrame, ResultFrame, PingFrame>;

BOOST_DESCRIBE_STRUCT(CallFrame, (), (id, op, args))
BOOST_DESCRIBE_STRUCT(CancelFrame, (), (id))
BOOST_DESCRIBE_STRUCT(DeviceCapabilities, (), (sandbox_modes, screen, routine_grants))
BOOST_DESCRIBE_STRUCT(HelloFrame, (), (version, capabilities))
BOOST_DESCRIBE_STRUCT(ResultFrame, (), (id, ok, value, error, kind))
BOOST_DESCRIBE_STRUCT(PingFrame, (), ())

inline constexpr std::string_view kCallDefaulted[] = {"args"};

TELLUNE_JSON_RECORD(CallFrame, .defaulted = kCallDefaulted, .tag = "call")
TELLUNE_JSON_RECORD(CancelFrame, .tag = "cancel")
TELLUNE_JSON_RECORD(DeviceCapabilities)
TELLUNE_JSON_RECORD(HelloFrame, .tag = "hello")
TELLUNE_JSON_RECORD(ResultFrame, .omit_absent = true, .tag = "result")
TELLUNE_JSON_RECORD(PingFrame, .tag = "ping")
TELLUNE_JSON_VARIANT(ServerFrame, "type")
TELLUNE_JSON_VARIANT(DeviceFrame, "type")

// The outcome of one server call: the operation's value, or its error. An error without a kind
// is the dispatcher's refusal and goes out as "denied".
using CallOutcome = Result<boost::json::value>;

// Reads one text message from the server; the error is the JSON reader's text. The link
// ignores unreadable frames, so the text is for diagnosis only. A call whose arguments give a
// member twice, at any depth, is read with its `refusal` set and empty arguments; so is a call
// that gives `op` or `args` twice, or whose arguments hold a number too large for a double, with
// no operation, where its id can be read (a `type` or `id` given twice leaves none, as for a
// call too large to read). A number too small for a double reads as 0.
Result<ServerFrame> read_server_frame(std::string_view text);

// The hello of this build: its version and the capabilities it announces.
HelloFrame hello_frame();

// The result frame of call `id`: a value gives `ok` true with the value as given; an error gives
// `ok` false, an empty object, the error's message and its kind ("denied" when it has none).
ResultFrame build_result_frame(std::string id, CallOutcome outcome);

// About how many bytes the frame's text takes, without writing it: what a frame waiting to be
// written holds of memory, to within a few bytes per value.
std::size_t frame_bytes(const DeviceFrame& frame);

// The exact compact text of a frame.
std::string device_frame_text(const DeviceFrame& frame);
// The same text written into `out`, replacing what it held but keeping its memory.
void device_frame_text(const DeviceFrame& frame, std::string& out);

// Sends the frame as one text message; answers once the client has accepted and flushed it, or
// the client's error. The caller is the only writer of the socket while it waits.
boost::asio::awaitable<Result<void>> write_device_frame(platform::websocket::Client& socket,
                                                        DeviceFrame frame);

// The link's writer: sends frames in order, each as one text message, in one write of the
// client, and stops at the first that fails. The texts' memory is kept from one write to the
// next, so that a large result does not fault fresh pages in each time; a text that grew past
// kKeptTextBytes gives its memory back after its write. The caller is the socket's only writer.
class FrameWriter {
 public:
  static constexpr std::size_t kKeptTextBytes = 4 * 1024 * 1024;

  explicit FrameWriter(platform::websocket::Client& socket) : socket_(socket) {}

  boost::asio::awaitable<Result<void>> write(std::vector<DeviceFrame> frames);

 private:
  platform::websocket::Client& socket_;
  std::vector<std::string> texts_;
};

}  // namespace tellune::device
