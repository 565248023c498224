#include "src/device/running_calls.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>

#include "base/async/stop_signal.hpp"

namespace tellune::device {

namespace asio = boost::asio;

// One call's task. Its coroutine, its cancellation and its end all run on its own strand, so
// the cancellation is never delivered while the task runs on another thread.
struct RunningCalls::Task : std::enable_shared_from_this<Task> {
  Task(const asio::any_io_executor& executor, RunningCalls::Done done)
      : strand(asio::make_strand(executor)), finished(std::move(done)) {}

  void abort() {
    asio::post(strand, [self = shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  RunningCalls::Done finished;
  async::StopSignal ended;
};

RunningCalls::RunningCalls(asio::any_io_executor executor) : executor_(std::move(executor)) {}

RunningCalls::~RunningCalls() {
  for (auto& [id, task] : tasks_)
    task->abort();
}

void RunningCalls::drop_finished() {
  std::erase_if(tasks_, [](const auto& entry) { return entry.second->finished->load(); });
}

bool RunningCalls::start(const std::string& id, asio::awaitable<void> task, Done done) {
  drop_finished();
  if (tasks_.contains(id))
    return false;
  auto entry = std::make_shared<Task>(executor_, std::move(done));
  // An aborted or failed call ends here without a result; a panic was reported where it
  // happened.
  auto on_end = [entry](std::exception_ptr) {
    entry->finished->store(true);
    entry->ended.stop();
  };
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(),
                                              asio::bind_executor(entry->strand, on_end)));
  tasks_.emplace(id, std::move(entry));
  return true;
}

asio::awaitable<bool> RunningCalls::cancel(std::string id) {
  const auto found = tasks_.find(id);
  if (found == tasks_.end())
    co_return false;
  const std::shared_ptr<Task> task = found->second;
  tasks_.erase(found);
  task->abort();
  co_await task->ended.wait();
  co_return true;
}

void start_device_call(RunningCalls& calls, const framework::App& app, CallFrame call,
                       const ResultSender& sender) {
  const std::string id = call.id;
  auto done = std::make_shared<std::atomic<bool>>(false);
  ResultSender send_and_free = [done, sender](DeviceFrame frame) {
    done->store(true);
    return sender(std::move(frame));
  };
  if (!calls.start(id,
                   run_device_call(app, std::move(call.id), std::move(call.op),
                                   std::move(call.args), std::move(send_and_free)),
                   done)) {
    sender(build_result_frame(id,
                              fail(ErrorKind::kDenied, "A call with this id is already running.")));
  }
}

}  // namespace tellune::device
