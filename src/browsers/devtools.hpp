#pragma once

// The command channel to one local browser: the pipe pair the browser was started with
// (--remote-debugging-pipe: it reads commands on its descriptor 3 and writes on its
// descriptor 4), each message a JSON text ended by a NUL byte, speaking the DevTools protocol.
// No port is ever opened, so no page and no other program can reach the channel. A command is
// {"id","method","params"}, with "sessionId" when it goes to the page; the browser answers
// with an object carrying the same id, and in between sends events, which carry none.
//
// Commands are carried out one at a time, in the order they get the channel's lock. A command
// may be abandoned at any wait (its coroutine dropped or cancelled, as a time limit does): the
// lock is released, the channel stays usable, and the late answer is skipped by the next
// command, since ids are never reused on one connection. Messages are read by a task of the
// connection's own, so that an abandoned command never cuts a read short; it drops the events
// of the page's domains as they come, so that a page that keeps loading while no command runs
// piles nothing up, and keeps only answers and the end of a session.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace tellune::browsers {

// The largest message a browser may send on the channel.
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
  // Takes over this process's ends of the pipes: `to_browser` is written (the browser reads it
  // as its descriptor 3), `from_browser` is read (its descriptor 4). Reading starts on
  // `executor`. The pipes close when the last reference to the connection goes.
  static std::shared_ptr<DevToolsConnection> open(boost::asio::any_io_executor executor,
                                                  platform::UniqueFd to_browser,
                                                  platform::UniqueFd from_browser);
  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // The page session later commands go to (the one attached at launch); set once, before any
  // command of an agent.
  void set_page_session(std::string session);

  // Sends one command to the page session (to the browser itself while there is none) and
  // waits for its own answer: the answer's `result` object, or one of "This browser session
  // reached its command limit.", "The local browser disconnected.", "Execution context was
  // destroyed", "The local browser refused this operation.", "The browser returned an invalid
  // answer.", "The browser sent a message over its size limit.", or the system's or JSON
  // reader's text. Once the browser has let go of the page session (the person closed the
  // page's tab), this and every later command answers "This browse has ended.".
  boost::asio::awaitable<Result<boost::json::object>> send_command(std::string_view method,
                                                                   boost::json::value params);
  // The same, always to the browser itself (the launch's own commands).
  boost::asio::awaitable<Result<boost::json::object>> send_browser_command(
      std::string_view method, boost::json::value params);

  // Sends {"id":0,"method":"Browser.close"} once the channel is free; awaits no answer and
  // ignores every failure.
  boost::asio::awaitable<void> send_close();

  struct Channel;

 private:
  explicit DevToolsConnection(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  boost::asio::awaitable<Result<boost::json::object>> send(std::string_view method,
                                                           boost::json::value params,
                                                           std::optional<std::string> session);
  std::shared_ptr<Channel> channel_;
  std::optional<std::string> page_session_;
};

}  // namespace tellune::browsers
