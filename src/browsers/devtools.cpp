#include "src/browsers/devtools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/async/async_mutex.hpp"
#include "base/async/queue.hpp"
#include "base/json/codec.hpp"

namespace tellune::browsers {

namespace asio = boost::asio;
namespace ws = platform::websocket;

namespace {

// A command as it goes out: members in this order, compact.
struct DevToolsRequest {
  std::uint64_t id = 0;
  std::string method;
  boost::json::value params;
};
BOOST_DESCRIBE_STRUCT(DevToolsRequest, (), (id, method, params))
TELLUNE_JSON_RECORD(DevToolsRequest)

constexpr char kDisconnected[] = "The local browser disconnected.";

// The closing message, written out once: it has no params member.
constexpr char kCloseMessage[] = R"({"id":0,"method":"Browser.close"})";

// Whether `message` is the answer to the command `id`: its `id` is that unsigned integer.
bool answers(const boost::json::value& message, std::uint64_t id) {
  const boost::json::object* object = message.if_object();
  const boost::json::value* member = object ? object->if_contains("id") : nullptr;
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

}  // namespace

std::optional<Result<boost::json::object>> read_devtools_message(std::string_view text,
                                                                 std::uint64_t id) {
  Result<boost::json::value> message = json::read<boost::json::value>(text);
  if (!message)
    return fail(message.error());
  if (!answers(*message, id))
    return std::nullopt;
  return outcome_of(message->get_object());
}

struct DevToolsConnection::Channel {
  explicit Channel(ws::Client socket) : socket(std::move(socket)) {}

  ws::Client socket;
  // One user at a time: a command from its send to its answer, or the closing message. Only
  // the holder takes messages from `incoming` and touches `next_id` and `ended`.
  async::AsyncMutex lock;
  std::uint64_t next_id = 1;
  // Everything the reader got, in arrival order; its last item is the read that ended it.
  std::shared_ptr<async::AsyncQueue<Result<ws::Incoming>>> incoming =
      std::make_shared<async::AsyncQueue<Result<ws::Incoming>>>();
  // Set by the holder that took the reader's last item: how every later read ends.
  std::optional<Error> ended;
};

namespace {

asio::awaitable<void> read_messages(std::shared_ptr<DevToolsConnection::Channel> channel) {
  for (;;) {
    Result<ws::Incoming> incoming = co_await channel->socket.read();
    const bool last = !incoming || std::holds_alternative<ws::Ended>(*incoming) ||
                      std::holds_alternative<ws::Closed>(*incoming);
    channel->incoming->send(std::move(incoming));
    if (last)
      co_return;
  }
}

// The next text message for the lock holder; an error once the socket has ended.
asio::awaitable<Result<std::string>> next_text(DevToolsConnection::Channel& channel) {
  while (!channel.ended) {
    std::optional<Result<ws::Incoming>> incoming = co_await channel.incoming->receive();
    if (!incoming) {
      channel.ended = Error{kDisconnected, std::nullopt};
    } else if (!*incoming) {
      channel.ended = incoming->error();
    } else if (ws::Text* text = std::get_if<ws::Text>(&**incoming)) {
      co_return std::move(text->data);
    } else if (!std::holds_alternative<ws::Binary>(**incoming)) {
      // A close frame or the end of the stream: nothing more will come.
      channel.ended = Error{kDisconnected, std::nullopt};
    }
  }
  co_return fail(*channel.ended);
}

}  // namespace

std::shared_ptr<DevToolsConnection> DevToolsConnection::open(asio::any_io_executor executor,
                                                             ws::Client socket) {
  auto channel = std::make_shared<Channel>(std::move(socket));
  asio::co_spawn(executor, read_messages(channel), asio::detached);
  return std::shared_ptr<DevToolsConnection>(new DevToolsConnection(std::move(channel)));
}

DevToolsConnection::~DevToolsConnection() {
  // Ends the reader, which holds the channel until its read fails.
  channel_->socket.abort();
}

asio::awaitable<Result<boost::json::object>> DevToolsConnection::send_command(
    std::string_view method, boost::json::value params) {
  Channel& channel = *channel_;
  async::AsyncMutex::Guard guard = co_await channel.lock.lock();
  if (channel.next_id == std::numeric_limits<std::uint64_t>::max())
    co_return fail("This browser session reached its command limit.");
  const std::uint64_t id = channel.next_id++;
  const DevToolsRequest request{id, std::string(method), std::move(params)};
  if (Result<void> sent = co_await channel.socket.send_text(json::write(request)); !sent)
    co_return fail(sent.error());
  for (;;) {
    Result<std::string> text = co_await next_text(channel);
    if (!text)
      co_return fail(text.error());
    if (std::optional<Result<boost::json::object>> answer = read_devtools_message(*text, id))
      co_return std::move(*answer);
  }
}

asio::awaitable<void> DevToolsConnection::send_close() {
  async::AsyncMutex::Guard guard = co_await channel_->lock.lock();
  (void)co_await channel_->socket.send_text(kCloseMessage);
}

}  // namespace tellune::browsers
