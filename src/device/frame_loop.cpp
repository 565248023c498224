#include "src/device/frame_loop.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/change_notice.hpp"
#include "base/async/queue.hpp"
#include "base/async/race.hpp"
#include "base/async/run_on.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/device/frames.hpp"
#include "src/device/oversized_call.hpp"
#include "src/device/running_calls.hpp"

namespace tellune::device {

namespace asio = boost::asio;
namespace websocket = platform::websocket;

namespace {

struct Tick {};
// How the connection ended, as the reader tells the loop.
using Ending = std::variant<websocket::Closed, websocket::Ended>;
// A call's result with the bytes it counts for among the results waiting to be written.
struct QueuedResult {
  DeviceFrame frame;
  std::size_t bytes = 0;
};
// What the loop waits for: the end of the connection, a call's result, or a ping tick.
using LoopEvent = std::variant<Result<Ending>, QueuedResult, Tick>;
using LoopQueue = async::AsyncQueue<LoopEvent>;

// The bytes of results waiting to be written, from the moment a call sends its result until
// its write has completed. Past the cap the reader reads nothing more, so that a server that
// stops taking results (or an uplink slower than the calls) cannot make them pile up without a
// bound: the server's further calls wait in the connection instead.
class WaitingResults {
 public:
  static constexpr std::size_t kCap = 64 * 1024 * 1024;

  void add(std::size_t bytes) { bytes_ += bytes; }
  void written(std::size_t bytes) {
    const std::size_t before = bytes_.fetch_sub(bytes);
    if (before > kCap && before - bytes <= kCap)
      drained_.notify();
  }
  bool over_cap() const { return bytes_.load() > kCap; }
  // Changes when the results drain below the cap, and when the run ends.
  async::ChangeNotice& drained() { return drained_; }

 private:
  std::atomic<std::size_t> bytes_ = 0;
  async::ChangeNotice drained_;
};

// The calls of one run, shared by the reader, which starts and cancels them, and the loop,
// which writes their results. The end of the run drops the table, and with it every call
// still running; the reader starts nothing after that.
struct LinkCalls {
  template <typename Executor>
  LinkCalls(framework::App app, const Executor& executor, std::shared_ptr<LoopQueue> queue)
      : app(std::move(app)),
        queue(std::move(queue)),
        sender([queue = this->queue, waiting = this->waiting](DeviceFrame frame) {
          const std::size_t bytes = frame_bytes(frame);
          waiting->add(bytes);
          return queue->send(QueuedResult{std::move(frame), bytes});
        }),
        table(std::in_place, executor) {}

  framework::App app;
  std::shared_ptr<LoopQueue> queue;
  std::shared_ptr<WaitingResults> waiting = std::make_shared<WaitingResults>();
  // Where every call's result goes: the loop's queue.
  ResultSender sender;
  // On the socket's executor, so that a call costs no hop between threads.
  std::optional<RunningCalls> table;
};

// Aborts the call without waiting for it to stop, so that a call slow to stop (an operation
// that ignores cancellation) holds up no later frame, nor the pongs the reading sends.
void take_cancel(LinkCalls& calls, const std::string& id) {
  (void)calls.table->cancel(id);
}

// A message too large to read whole, a piece at a time: once it has ended, a call among them
// is refused on its id.
void take_oversized(LinkCalls& calls, std::optional<OversizedCall>& oversized,
                    const websocket::OversizedOf<std::string_view>& piece) {
  if (!oversized)
    oversized.emplace();
  oversized->take(piece.data, piece.last);
  if (!piece.last)
    return;
  if (std::optional<ResultFrame> refusal = oversized->refusal())
    calls.sender(std::move(*refusal));
  oversized.reset();
}

// Past the cap, waits until the results waiting to be written drain below it, or the run ends.
// The idle time-out, which counts the time without anything read, would end a link that is
// only slow to take its results, so it is held meanwhile; the link counts as gone instead
// when nothing of its results leaves for as long. Fails with the link's end when it is gone.
asio::awaitable<Result<void>> room_for_results(websocket::Client& socket, LinkCalls& calls) {
  if (!calls.waiting->over_cap())
    co_return Result<void>{};
  const std::chrono::milliseconds bound = 2 * app::device_of(calls.app).timing().ping_interval;
  socket.hold_idle_timeout(true);
  std::uint64_t sent = socket.sent_bytes();
  while (calls.table && calls.waiting->over_cap()) {
    const std::uint64_t seen = calls.waiting->drained().version();
    auto woken = co_await async::race_on(socket.executor(), calls.waiting->drained().wait(seen),
                                         app::sleep_on_timer(bound));
    if (woken.index() == 0)
      continue;
    if (socket.sent_bytes() == sent) {
      co_return fail("The server took nothing of the results for " +
                     std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
                     " seconds.");
    }
    sent = socket.sent_bytes();
  }
  socket.hold_idle_timeout(false);
  co_return Result<void>{};
}

// Reads every frame straight from the socket's buffer, before the next read reuses it, and
// acts on it there: no frame waits for the loop, which may be writing. An unreadable text is
// ignored (nothing is answered or logged), and so are binary messages, which carry nothing for
// this link; a call too large to read is refused on its id. How the connection ended goes to the
// loop. It runs on its own, not cancelled: the end of the run aborts the connection, which ends the
// outstanding read.
asio::awaitable<void> read_frames(std::shared_ptr<websocket::Client> socket,
                                  std::shared_ptr<LinkCalls> calls) {
  std::optional<OversizedCall> oversized;
  while (true) {
    if (Result<void> room = co_await room_for_results(*socket, *calls); !room) {
      calls->queue->send(Result<Ending>(std::unexpected(std::move(room.error()))));
      socket->abort();
      co_return;
    }
    if (!calls->table)
      co_return;  // the run has ended
    Result<websocket::LentIncoming> incoming = co_await socket->read_lent();
    if (!calls->table)
      co_return;  // the run has ended
    if (!incoming) {
      calls->queue->send(Result<Ending>(std::unexpected(std::move(incoming.error()))));
      co_return;
    }
    if (auto* text = std::get_if<websocket::TextOf<std::string_view>>(&*incoming)) {
      // A call starts and a cancel aborts at once, without a coroutine of the reader's own.
      Result<ServerFrame> frame = read_server_frame(text->data);
      if (auto* call = frame ? std::get_if<CallFrame>(&*frame) : nullptr)
        start_device_call(*calls->table, calls->app, std::move(*call), calls->sender);
      else if (frame)
        take_cancel(*calls, std::get<CancelFrame>(*frame).id);
    } else if (auto* piece = std::get_if<websocket::OversizedOf<std::string_view>>(&*incoming)) {
      take_oversized(*calls, oversized, *piece);
    } else if (auto* closed = std::get_if<websocket::Closed>(&*incoming)) {
      calls->queue->send(Result<Ending>(std::move(*closed)));
      co_return;
    } else if (std::holds_alternative<websocket::Ended>(*incoming)) {
      calls->queue->send(Result<Ending>(websocket::Ended{}));
      co_return;
    }
  }
}

// The first tick at once, then one every interval, until cancelled.
asio::awaitable<void> tick(app::LinkTiming timing, std::shared_ptr<LoopQueue> queue) {
  while (true) {
    queue->send(Tick{});
    co_await timing.sleep(timing.ping_interval);
  }
}

// One loop over the queue; answers once the link has ended.
class Serving {
 public:
  // The most results gathered for one write while more keep coming. While a burst of calls
  // keeps arriving the gather only ends here, and its first result waits for all the others:
  // a few writes per burst cost less than holding the first results back that long.
  static constexpr std::size_t kGatheredFrames = 16;

  Serving(framework::App app, std::shared_ptr<websocket::Client> socket,
          std::shared_ptr<LoopQueue> queue, std::shared_ptr<WaitingResults> waiting)
      : app_(std::move(app)),
        socket_(std::move(socket)),
        queue_(std::move(queue)),
        waiting_(std::move(waiting)),
        writer_(*socket_) {}

  asio::awaitable<LinkEnd> run() {
    while (true) {
      std::optional<LoopEvent> event = co_await next_event();
      if (!event)
        co_return LinkFailed{"the socket ended"};
      if (auto* ending = std::get_if<Result<Ending>>(&*event))
        co_return end_of(std::move(*ending));
      std::vector<DeviceFrame> frames = co_await ready_frames(std::move(*event));
      if (std::optional<LinkEnd> end = co_await write(std::move(frames)))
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

  // The frame of a result or a tick, counting a result's bytes into the batch's.
  DeviceFrame frame_of(LoopEvent event) {
    if (auto* result = std::get_if<QueuedResult>(&event)) {
      batch_bytes_ += result->bytes;
      return std::move(result->frame);
    }
    return PingFrame{};  // a tick
  }

  // `first` and the frames and ticks ready behind it, so that results that are ready together
  // go out in one write. Before the write the loop steps aside, once at a time, for the work of
  // the link already waiting to run (the reader taking frames the socket has already given,
  // the calls they start), as long as that brings more results, up to kGatheredFrames: calls
  // that arrive together are then answered together. The first incoming event met is held back
  // for the next turn.
  asio::awaitable<std::vector<DeviceFrame>> ready_frames(LoopEvent first) {
    std::vector<DeviceFrame> frames;
    frames.push_back(frame_of(std::move(first)));
    take_queued(frames);
    while (!held_ && frames.size() < kGatheredFrames) {
      const std::size_t before = frames.size();
      co_await asio::post(asio::use_awaitable);
      take_queued(frames);
      if (frames.size() == before)
        break;
    }
    co_return frames;
  }

  // Moves the frames and ticks queued now into `frames`, up to the first incoming event.
  void take_queued(std::vector<DeviceFrame>& frames) {
    while (std::optional<LoopEvent> next = queue_->try_receive()) {
      if (std::holds_alternative<Result<Ending>>(*next)) {
        held_ = std::move(next);
        return;
      }
      frames.push_back(frame_of(std::move(*next)));
    }
  }

  asio::awaitable<std::optional<LinkEnd>> write(std::vector<DeviceFrame> frames) {
    auto sent = co_await writer_.write(std::move(frames));
    waiting_->written(std::exchange(batch_bytes_, 0));
    if (sent)
      co_return std::nullopt;
    // A peer's close frame stops the websocket's writes before its read has given the close:
    // the close, with its code, is the real end; so is the reader's failure, which may be why
    // the connection went. A write failing for any other reason ends the read soon too; the wait
    // is bounded for a connection that keeps reading anyway.
    auto read_end = co_await async::race(
        next_close(), app::sleep_on_timer(app::device_of(app_).timing().ping_interval));
    if (read_end.index() == 0 && std::get<0>(read_end))
      co_return std::get<0>(std::move(read_end));
    co_return LinkFailed{sent.error().message};
  }

  // The close frame or the read's failure among the events still to come; none when the read
  // ends without either.
  asio::awaitable<std::optional<LinkEnd>> next_close() {
    while (std::optional<LoopEvent> event = co_await next_event()) {
      auto* incoming = std::get_if<Result<Ending>>(&*event);
      if (!incoming)
        continue;
      if (*incoming && std::holds_alternative<websocket::Ended>(**incoming))
        co_return std::nullopt;
      co_return end_of(std::move(*incoming));
    }
    co_return std::nullopt;
  }

  static LinkEnd end_of(Result<Ending> ending) {
    if (!ending)
      return LinkFailed{ending.error().message};
    if (auto* closed = std::get_if<websocket::Closed>(&*ending)) {
      if (closed->code == 4403)
        return LinkRevoked{};
      return LinkFailed{"the server closed the socket"};
    }
    return LinkFailed{"the socket ended"};
  }

  framework::App app_;
  std::shared_ptr<websocket::Client> socket_;
  std::shared_ptr<LoopQueue> queue_;
  std::shared_ptr<WaitingResults> waiting_;
  std::optional<LoopEvent> held_;
  // The bytes of the results in the batch being gathered or written.
  std::size_t batch_bytes_ = 0;
  FrameWriter writer_;
};

asio::awaitable<LinkEnd> serve_open(const framework::App& app,
                                    std::shared_ptr<websocket::Client> socket,
                                    std::shared_ptr<LinkCalls> calls) {
  if (auto sent = co_await write_device_frame(*socket, hello_frame()); !sent)
    co_return LinkFailed{sent.error().message};
  asio::co_spawn(socket->executor(), read_frames(socket, calls), asio::detached);
  const std::shared_ptr<LoopQueue>& queue = calls->queue;
  Serving serving(app, socket, queue, calls->waiting);
  // The socket's executor (its strand, or the link's one thread) runs one handler at a time:
  // the ticks and the loop need no strand of their own.
  auto outcome = co_await async::race_on(socket->executor(),
                                         tick(app::device_of(app).timing(), queue), serving.run());
  co_return std::get<1>(std::move(outcome));
}

// The close frame of a run dropped from outside (a change of server, an unlink, a new pairing):
// the server learns at once that this computer left. The connection is dropped once the server
// has answered, or after kCloseAnswerBound.
constexpr std::uint16_t kLeavingCode = 1000;
constexpr std::chrono::seconds kCloseAnswerBound{2};

asio::awaitable<void> close_dropped(std::shared_ptr<websocket::Client> socket) {
  co_await async::race_on(socket->executor(), socket->close(kLeavingCode, {}),
                          app::sleep_on_timer(kCloseAnswerBound));
  socket->abort();
}

// However the loop ends, also when the run is dropped at a wait: every call still running is
// dropped, results still to come are dropped with the closed queue, and the connection goes,
// which ends the reader. A loop that ended (the server closed the socket, or it failed) drops
// the connection at once; a run dropped from outside closes it with a close frame first.
struct Release {
  std::shared_ptr<websocket::Client> socket;
  std::shared_ptr<LinkCalls> calls;
  bool released = false;

  void operator()() {
    end_calls();
    socket->abort();
    released = true;
  }
  ~Release() {
    if (released)
      return;
    end_calls();
    const asio::any_io_executor executor = socket->executor();
    asio::co_spawn(executor, close_dropped(std::move(socket)), asio::detached);
  }

 private:
  void end_calls() const {
    calls->table.reset();
    calls->queue->close();
    calls->waiting->drained().notify();
  }
};

// The link's calls, on the socket's executor: the runtime's one-thread link executor itself
// when the socket runs there, else the socket's strand.
std::shared_ptr<LinkCalls> calls_for(const framework::App& app,
                                     const asio::any_io_executor& socket_executor) {
  auto queue = std::make_shared<LoopQueue>();
  const asio::io_context::executor_type link = app::runtime_of(app).link_executor();
  if (const auto* own = socket_executor.target<asio::io_context::executor_type>();
      own && *own == link)
    return std::make_shared<LinkCalls>(app, RunningCalls::OneThread{link}, std::move(queue));
  return std::make_shared<LinkCalls>(app, socket_executor, std::move(queue));
}

asio::awaitable<LinkEnd> serve_here(framework::App app, std::shared_ptr<websocket::Client> socket) {
  const asio::any_io_executor executor = socket->executor();
  Release release{std::move(socket), calls_for(app, executor)};
  LinkEnd end = co_await serve_open(app, release.socket, release.calls);
  release();
  co_await app::upward_hooks(app).close_all_browsers(app);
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
