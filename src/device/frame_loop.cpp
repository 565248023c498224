#include "src/device/frame_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <variant>
#include <vector>

#include "base/async/queue.hpp"
#include "base/async/race.hpp"
#include "base/async/run_on.hpp"
#include "src/device/frames.hpp"
#include "src/device/link_state.hpp"
#include "src/device/running_calls.hpp"
#include "src/shell/app_services.hpp"

namespace tellune::device {

namespace asio = boost::asio;
namespace websocket = platform::websocket;

namespace {

struct Tick {};
// What the reader hands the loop: a server frame, or how the connection ended.
using Received = std::variant<ServerFrame, websocket::Closed, websocket::Ended>;
// What the loop waits for: the next thing read, a call's result, or a ping tick.
using LoopEvent = std::variant<Result<Received>, DeviceFrame, Tick>;
using LoopQueue = async::AsyncQueue<LoopEvent>;

// What the reader passes on of one read; nothing for an unreadable text (ignored: nothing is
// answered or logged) and for binary messages, which carry nothing for this link.
std::optional<Result<Received>> received_of(Result<websocket::LentIncoming> incoming) {
  if (!incoming)
    return std::unexpected(std::move(incoming.error()));
  if (auto* text = std::get_if<websocket::TextOf<std::string_view>>(&*incoming)) {
    Result<ServerFrame> frame = read_server_frame(text->data);
    if (!frame)
      return std::nullopt;
    return Received(std::move(*frame));
  }
  if (auto* closed = std::get_if<websocket::Closed>(&*incoming))
    return Received(std::move(*closed));
  if (std::holds_alternative<websocket::Ended>(*incoming))
    return Received(websocket::Ended{});
  return std::nullopt;
}

// Reads every frame straight from the socket's buffer, before the next read reuses it, and
// queues it until the connection ends. It runs on its own, not cancelled: the loop ends it by
// aborting the connection, which ends the outstanding read.
asio::awaitable<void> read_frames(std::shared_ptr<websocket::Client> socket,
                                  std::shared_ptr<LoopQueue> queue) {
  while (true) {
    std::optional<Result<Received>> received = received_of(co_await socket->read_lent());
    if (!received)
      continue;
    const bool more = *received && std::holds_alternative<ServerFrame>(**received);
    if (!queue->send(std::move(*received)) || !more)
      co_return;
  }
}

// The first tick at once, then one every interval, until cancelled.
asio::awaitable<void> tick(LinkTiming timing, std::shared_ptr<LoopQueue> queue) {
  while (true) {
    queue->send(Tick{});
    co_await timing.sleep(timing.ping_interval);
  }
}

// One loop over the queue; answers once the link has ended.
class Serving {
 public:
  Serving(framework::App app, std::shared_ptr<websocket::Client> socket,
          std::shared_ptr<LoopQueue> queue)
      : app_(std::move(app)),
        socket_(std::move(socket)),
        queue_(std::move(queue)),
        writer_(*socket_),
        calls_(socket_->executor()) {}

  asio::awaitable<LinkEnd> run() {
    while (true) {
      std::optional<LoopEvent> event = co_await next_event();
      if (!event)
        co_return LinkFailed{"the socket ended"};
      std::optional<LinkEnd> end;
      if (auto* incoming = std::get_if<Result<Received>>(&*event))
        end = co_await take(std::move(*incoming));
      else
        end = co_await write(ready_frames(std::move(*event)));
      if (end)
        co_return std::move(*end);
    }
  }

 private:
  // The event held back by the last batch of frames, else one already queued (taken without
  // the wake-up that a completed wait costs), else the next one to come.
  asio::awaitable<std::optional<LoopEvent>> next_event() {
    if (held_) {
      std::optional<LoopEvent> event = std::move(held_);
      held_.reset();
      co_return event;
    }
    if (std::optional<LoopEvent> ready = queue_->try_receive())
      co_return ready;
    co_return co_await queue_->receive();
  }

  static DeviceFrame frame_of(LoopEvent event) {
    if (auto* frame = std::get_if<DeviceFrame>(&event))
      return std::move(*frame);
    return PingFrame{};  // a tick
  }

  // `first` and every frame and tick queued right behind it, so that results that are ready
  // together go out in one write; the first incoming event met is held back for the next turn.
  std::vector<DeviceFrame> ready_frames(LoopEvent first) {
    std::vector<DeviceFrame> frames;
    frames.push_back(frame_of(std::move(first)));
    while (std::optional<LoopEvent> next = queue_->try_receive()) {
      if (std::holds_alternative<Result<Received>>(*next)) {
        held_ = std::move(next);
        break;
      }
      frames.push_back(frame_of(std::move(*next)));
    }
    return frames;
  }

  asio::awaitable<std::optional<LinkEnd>> write(std::vector<DeviceFrame> frames) {
    auto sent = co_await writer_.write(std::move(frames));
    if (sent)
      co_return std::nullopt;
    // A peer's close frame stops the websocket's writes before its read has given the close:
    // the close, with its code, is the real end. A write failing for any other reason ends
    // the read soon too; the wait is bounded for a connection that keeps reading anyway.
    auto read_end =
        co_await async::race(next_close(), sleep_on_timer(device_of(app_).timing().ping_interval));
    if (read_end.index() == 0 && std::get<0>(read_end))
      co_return std::get<0>(std::move(read_end));
    co_return LinkFailed{sent.error().message};
  }

  // The close frame among the events still to come; none when the read ends without one.
  asio::awaitable<std::optional<LinkEnd>> next_close() {
    while (std::optional<LoopEvent> event = co_await next_event()) {
      auto* incoming = std::get_if<Result<Received>>(&*event);
      if (!incoming)
        continue;
      if (*incoming && std::holds_alternative<websocket::Closed>(**incoming))
        co_return co_await take(std::move(*incoming));
      if (!*incoming || std::holds_alternative<websocket::Ended>(**incoming))
        co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<LinkEnd>> take(Result<Received> incoming) {
    if (!incoming)
      co_return LinkFailed{incoming.error().message};
    if (auto* frame = std::get_if<ServerFrame>(&*incoming)) {
      co_await answer(std::move(*frame));
      co_return std::nullopt;
    }
    if (auto* closed = std::get_if<websocket::Closed>(&*incoming)) {
      if (closed->code == 4403)
        co_return LinkRevoked{};
      co_return LinkFailed{"the server closed the socket"};
    }
    co_return LinkFailed{"the socket ended"};
  }

  asio::awaitable<void> answer(ServerFrame frame) {
    if (auto* call = std::get_if<CallFrame>(&frame)) {
      start_device_call(calls_, app_, std::move(*call), sender());
      co_return;
    }
    std::string id = std::get<CancelFrame>(frame).id;
    co_await calls_.cancel(id);
    co_await device_of(app_).neighbours().cancel_agent_call(app_, std::move(id));
  }

  ResultSender sender() const {
    return [queue = queue_](DeviceFrame frame) { return queue->send(std::move(frame)); };
  }

  framework::App app_;
  std::shared_ptr<websocket::Client> socket_;
  std::shared_ptr<LoopQueue> queue_;
  std::optional<LoopEvent> held_;
  FrameWriter writer_;
  // On the socket's strand, so that a call costs no hop between threads. Destroyed with the
  // loop, which drops every call still running.
  RunningCalls calls_;
};

asio::awaitable<LinkEnd> serve_open(const framework::App& app,
                                    std::shared_ptr<websocket::Client> socket,
                                    std::shared_ptr<LoopQueue> queue) {
  if (auto sent = co_await write_device_frame(*socket, hello_frame()); !sent)
    co_return LinkFailed{sent.error().message};
  asio::co_spawn(socket->executor(), read_frames(socket, queue), asio::detached);
  Serving serving(app, socket, queue);
  auto outcome = co_await async::race(tick(device_of(app).timing(), queue), serving.run());
  co_return std::get<1>(std::move(outcome));
}

// However the loop ends, also when the run is dropped at a wait: the connection goes, which
// ends the reader, and results still to come are dropped with the closed queue.
struct Release {
  std::shared_ptr<websocket::Client> socket;
  std::shared_ptr<LoopQueue> queue;

  ~Release() {
    socket->abort();
    queue->close();
  }
};

asio::awaitable<LinkEnd> serve_here(framework::App app, std::shared_ptr<websocket::Client> socket) {
  Release release{std::move(socket), std::make_shared<LoopQueue>()};
  LinkEnd end = co_await serve_open(app, release.socket, release.queue);
  release.socket->abort();
  release.queue->close();
  co_await device_of(app).neighbours().close_all_browsers(app);
  co_return end;
}

}  // namespace

asio::awaitable<LinkEnd> serve_device_link(framework::App app, websocket::Client socket) {
  auto shared = std::make_shared<websocket::Client>(std::move(socket));
  const asio::any_io_executor executor = shared->executor();
  auto serving = serve_here(std::move(app), std::move(shared));
  co_return co_await async::run_on(executor, std::move(serving));
}

}  // namespace tellune::device
