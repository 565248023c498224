#include "src/browsers/devtools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <utility>
#include <vector>

#include "base/async/async_mutex.hpp"
#include "base/async/queue.hpp"
#include "base/json/codec.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;

namespace {

constexpr char kDisconnected[] = "The local browser disconnected.";
constexpr char kEnded[] = "This browse has ended.";
constexpr char kTooLarge[] = "The browser sent a message over its size limit.";

// The closing message, written out once: it has no params member.
constexpr char kCloseMessage[] = R"({"id":0,"method":"Browser.close"})";

// Whether `message` is the answer to the command `id`: its `id` is that unsigned integer.
bool answers(const boost::json::object& message, std::uint64_t id) {
  const boost::json::value* member = message.if_contains("id");
  if (!member)
    return false;
  if (const std::uint64_t* unsigned_id = member->if_uint64())
    return *unsigned_id == id;
  if (const std::int64_t* signed_id = member->if_int64())
    return *signed_id >= 0 && static_cast<std::uint64_t>(*signed_id) == id;
  return false;
}

// The outcome a command's answer gives.
Result<boost::json::object> outcome_of(const boost::json::object& answer) {
  if (const boost::json::value* error = answer.if_contains("error")) {
    const boost::json::object* details = error->if_object();
    const boost::json::value* message = details ? details->if_contains("message") : nullptr;
    constexpr std::string_view kDestroyed = "Execution context was destroyed";
    if (message && message->is_string() &&
        std::string_view(message->get_string()).find(kDestroyed) != std::string_view::npos)
      return fail(std::string(kDestroyed));
    return fail("The local browser refused this operation.");
  }
  const boost::json::value* result = answer.if_contains("result");
  if (!result || !result->is_object())
    return fail("The browser returned an invalid answer.");
  return result->get_object();
}

// A command as it goes out: members in this order, compact.
std::string request_text(std::uint64_t id, std::string_view method, boost::json::value params,
                         const std::optional<std::string>& session) {
  boost::json::object request;
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  if (session)
    request["sessionId"] = *session;
  return boost::json::serialize(request);
}

// The session a "Target.detachedFromTarget" event names: the browser let go of that page (the
// person closed its tab, or it crashed).
std::optional<std::string_view> detached_session(const boost::json::object& message) {
  const boost::json::value* method = message.if_contains("method");
  if (!method || *method != "Target.detachedFromTarget")
    return std::nullopt;
  const boost::json::value* params = message.if_contains("params");
  const boost::json::value* session =
      params && params->is_object() ? params->get_object().if_contains("sessionId") : nullptr;
  if (!session || !session->is_string())
    return std::nullopt;
  return std::string_view(session->get_string());
}

// Whether a message may matter to a command: an answer, or the end of a session. Every other
// message (the events of the page's domains) is dropped as it comes, so that the messages kept
// for the commands are never more than their answers, however long no command runs.
bool kept_for_commands(const boost::json::value& message) {
  const boost::json::object* object = message.if_object();
  return object && (object->contains("id") || detached_session(*object));
}

}  // namespace

std::optional<Result<boost::json::object>> read_devtools_message(std::string_view text,
                                                                 std::uint64_t id) {
  Result<boost::json::value> message = json::read<boost::json::value>(text);
  if (!message)
    return fail(message.error());
  const boost::json::object* object = message->if_object();
  if (!object || !answers(*object, id))
    return std::nullopt;
  return outcome_of(*object);
}

struct DevToolsConnection::Channel {
  Channel(asio::any_io_executor executor, platform::UniqueFd to_browser,
          platform::UniqueFd from_browser)
      : strand(asio::make_strand(executor)),
        writer(strand, to_browser.release()),
        reader(strand, from_browser.release()) {}

  // The reader, the writer and the end of both run here, one at a time.
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor writer;
  asio::posix::stream_descriptor reader;
  // One user at a time: a command from its send to its answer, or the closing message. Only
  // the holder takes messages from `incoming` and touches `next_id`, `page_ended` and `ended`.
  async::AsyncMutex lock;
  std::uint64_t next_id = 1;
  // Messages still to be written, each whole: a command abandoned after its send never leaves
  // half a message in the pipe.
  std::shared_ptr<async::AsyncQueue<std::string>> outgoing =
      std::make_shared<async::AsyncQueue<std::string>>();
  // What the reader hands the lock holder, in arrival order: each message kept for the
  // commands, or the reader's error for a text that is no JSON; the last item is the failure
  // that ended the reader.
  struct Incoming {
    Result<boost::json::object> message;
    bool last = false;
  };
  std::shared_ptr<async::AsyncQueue<Incoming>> incoming =
      std::make_shared<async::AsyncQueue<Incoming>>();
  // Set by the holder that took the end of the page session: the page is gone, and every later
  // command for it is refused without being sent.
  bool page_ended = false;
  // Set by the holder that took the reader's last item: how every later read ends.
  std::optional<Error> ended;
};

namespace {

using Channel = DevToolsConnection::Channel;

// Reads one whole message and queues it for the commands when it may matter to one.
void hand_over(Channel& channel, std::string_view text) {
  Result<boost::json::value> message = json::read<boost::json::value>(text);
  if (!message)
    channel.incoming->send({fail(message.error())});
  else if (kept_for_commands(*message))
    channel.incoming->send({std::move(message->get_object())});
}

asio::awaitable<void> read_until_end(Channel& channel) {
  std::vector<char> chunk(64 * 1024);
  std::string pending;
  for (;;) {
    auto [error, got] = co_await channel.reader.async_read_some(
        asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error) {
      const bool ended = error == asio::error::eof || error == asio::error::operation_aborted;
      channel.incoming->send({fail(ended ? std::string(kDisconnected) : error.message()), true});
      co_return;
    }
    std::string_view data(chunk.data(), got);
    for (std::size_t end; (end = data.find('\0')) != std::string_view::npos;) {
      pending.append(data.substr(0, end));
      if (pending.size() > kDevToolsMessageLimit)
        break;
      hand_over(channel, std::exchange(pending, {}));
      data.remove_prefix(end + 1);
    }
    if (pending.size() <= kDevToolsMessageLimit)
      pending.append(data);
    if (pending.size() > kDevToolsMessageLimit) {
      channel.incoming->send({fail(kTooLarge), true});
      co_return;
    }
  }
}

// Reads until the browser's end closes or a message is too large; nothing is read after that,
// so the pipe is closed at once and a browser still writing to it is not held up.
asio::awaitable<void> read_messages(std::shared_ptr<Channel> channel) {
  co_await read_until_end(*channel);
  boost::system::error_code ignored;
  channel->reader.close(ignored);
}

asio::awaitable<void> write_messages(std::shared_ptr<Channel> channel) {
  for (;;) {
    std::optional<std::string> message = co_await channel->outgoing->receive();
    if (!message)
      co_return;
    message->push_back('\0');
    auto [error, written] = co_await asio::async_write(channel->writer, asio::buffer(*message),
                                                       asio::as_tuple(asio::use_awaitable));
    // A browser that stopped reading has gone or is going: its end of the other pipe tells
    // the commands so.
    if (error)
      co_return;
  }
}

// The next message for the lock holder; an error once the reader has ended.
asio::awaitable<Result<boost::json::object>> next_message(Channel& channel) {
  while (!channel.ended) {
    std::optional<Channel::Incoming> incoming = co_await channel.incoming->receive();
    if (!incoming)
      channel.ended = Error{kDisconnected, std::nullopt};
    else if (incoming->last)
      channel.ended = incoming->message.error();
    else
      co_return std::move(incoming->message);
  }
  co_return fail(*channel.ended);
}

}  // namespace

std::shared_ptr<DevToolsConnection> DevToolsConnection::open(asio::any_io_executor executor,
                                                             platform::UniqueFd to_browser,
                                                             platform::UniqueFd from_browser) {
  auto channel = std::make_shared<Channel>(std::move(executor), std::move(to_browser),
                                           std::move(from_browser));
  asio::co_spawn(channel->strand, read_messages(channel), asio::detached);
  asio::co_spawn(channel->strand, write_messages(channel), asio::detached);
  return std::shared_ptr<DevToolsConnection>(new DevToolsConnection(std::move(channel)));
}

DevToolsConnection::~DevToolsConnection() {
  // Ends the writer and the reader, which hold the channel until they stop. The queue is
  // closed here, since a runtime that is ending may run nothing posted to it any more: the
  // writer's wait on it would then hold the channel for ever.
  channel_->outgoing->close();
  asio::post(channel_->strand, [channel = channel_] {
    boost::system::error_code ignored;
    channel->reader.cancel(ignored);
    channel->writer.cancel(ignored);
  });
}

void DevToolsConnection::set_page_session(std::string session) {
  page_session_ = std::move(session);
}

asio::awaitable<Result<boost::json::object>> DevToolsConnection::send_command(
    std::string_view method, boost::json::value params) {
  return send(method, std::move(params), page_session_);
}

asio::awaitable<Result<boost::json::object>> DevToolsConnection::send_browser_command(
    std::string_view method, boost::json::value params) {
  return send(method, std::move(params), std::nullopt);
}

asio::awaitable<Result<boost::json::object>> DevToolsConnection::send(
    std::string_view method, boost::json::value params, std::optional<std::string> session) {
  Channel& channel = *channel_;
  async::AsyncMutex::Guard guard = co_await channel.lock.lock();
  if (session && channel.page_ended)
    co_return fail(kEnded);
  if (channel.next_id == std::numeric_limits<std::uint64_t>::max())
    co_return fail("This browser session reached its command limit.");
  const std::uint64_t id = channel.next_id++;
  channel.outgoing->send(request_text(id, method, std::move(params), session));
  for (;;) {
    Result<boost::json::object> message = co_await next_message(channel);
    if (!message)
      co_return fail(message.error());
    if (page_session_ && detached_session(*message) == *page_session_) {
      // The browser answers nothing more on that session, this command included.
      channel.page_ended = true;
      if (session)
        co_return fail(kEnded);
    } else if (answers(*message, id)) {
      co_return outcome_of(*message);
    }
  }
}

asio::awaitable<void> DevToolsConnection::send_close() {
  async::AsyncMutex::Guard guard = co_await channel_->lock.lock();
  channel_->outgoing->send(kCloseMessage);
}

}  // namespace tellune::browsers
