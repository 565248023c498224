#pragma once

// The command channel to one local browser: a websocket to its first page target speaking the
// DevTools protocol. A command is {"id","method","params"}; the browser answers with an object
// carrying the same id, and in between sends events, which carry none.
//
// Commands are carried out one at a time, in the order they get the channel's lock. A command
// may be abandoned at any wait (its coroutine dropped or cancelled, as a time limit does): the
// lock is released, the socket stays usable, and the late answer is skipped by the next
// command, since ids are never reused on one connection. Messages are read by a task of the
// connection's own, so that an abandoned command never cuts a read short.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/websocket.hpp"

namespace tellune::browsers {

// The largest message and frame a browser may send on the channel.
inline constexpr std::size_t kDevToolsMessageLimit = 8 * 1024 * 1024;

// The id of the closing "Browser.close", which commands never use, so that its answer, if one
// comes, is skipped by any later reader.
inline constexpr std::uint64_t kCloseMessageId = 0;

// What one message from the browser tells the command `id`: none when it is no answer to it (an
// event, a late answer to another); otherwise the command's outcome. A message that is no JSON
// text fails the command.
std::optional<Result<boost::json::object>> read_devtools_message(std::string_view text,
                                                                 std::uint64_t id);

class DevToolsConnection {
 public:
  // Takes over an open socket and starts reading it on `executor`. The socket closes when the
  // last reference to the connection goes.
  static std::shared_ptr<DevToolsConnection> open(boost::asio::any_io_executor executor,
                                                  platform::websocket::Client socket);
  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // Sends one command and waits for its own answer: the answer's `result` object, or one of
  // "This browser session reached its command limit.", "The local browser disconnected.",
  // "Execution context was destroyed", "The local browser refused this operation.", "The
  // browser returned an invalid answer.", or the websocket client's or JSON reader's text.
  boost::asio::awaitable<Result<boost::json::object>> send_command(std::string_view method,
                                                                   boost::json::value params);

  // Sends {"id":0,"method":"Browser.close"} once the channel is free; awaits no answer and
  // ignores every failure.
  boost::asio::awaitable<void> send_close();

  struct Channel;

 private:
  explicit DevToolsConnection(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

}  // namespace tellune::browsers
