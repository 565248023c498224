#include "src/device/running_calls.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <exception>
#include <utility>

#include "base/async/stop_signal.hpp"

namespace tellune::device {

namespace asio = boost::asio;

namespace {

// The executor itself when it already is a strand (the link's), else a strand of it.
RunningCalls::Strand strand_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<RunningCalls::Strand>())
    return *strand;
  return asio::make_strand(executor);
}

}  // namespace

// One call's task. Its cancellation is emitted on the table's executor, where the task runs,
// so it is never delivered while the task runs on another thread.
struct RunningCalls::Task {
  Task(std::string id, RunningCalls::Done done) : id(std::move(id)), finished(std::move(done)) {}

  std::string id;
  asio::cancellation_signal signal;
  RunningCalls::Done finished;
  async::StopSignal ended;
};

// Tasks that have ended, told from their own ends and taken out of the table at its next use.
struct RunningCalls::Ended {
  std::mutex mutex;
  std::vector<std::shared_ptr<Task>> tasks;
};

RunningCalls::RunningCalls(const asio::any_io_executor& executor)
    : executor_(strand_of(executor)), ended_(std::make_shared<Ended>()) {}

RunningCalls::RunningCalls(OneThread one_thread)
    : executor_(one_thread.executor), ended_(std::make_shared<Ended>()) {}

RunningCalls::~RunningCalls() {
  for (auto& [id, task] : tasks_)
    abort(task);
}

void RunningCalls::abort(const std::shared_ptr<Task>& task) {
  std::visit(
      [&task](const auto& executor) {
        asio::dispatch(executor, [task] { task->signal.emit(asio::cancellation_type::terminal); });
      },
      executor_);
}

void RunningCalls::drop_ended() {
  {
    std::lock_guard lock(ended_->mutex);
    dropping_.swap(ended_->tasks);
  }
  for (const std::shared_ptr<Task>& task : dropping_) {
    // The id may already hold a newer task, started once this one had sent its result.
    if (const auto found = tasks_.find(task->id); found != tasks_.end() && found->second == task)
      tasks_.erase(found);
  }
  dropping_.clear();
}

bool RunningCalls::start(const std::string& id, asio::awaitable<void> task, Done done) {
  drop_ended();
  if (const auto found = tasks_.find(id); found != tasks_.end()) {
    if (!found->second->finished->load())
      return false;
    tasks_.erase(found);
  }
  auto entry = std::make_shared<Task>(id, std::move(done));
  // An aborted or failed call ends here without a result; a panic was reported where it
  // happened. It is listed as ended before its end is told, so that whoever saw it end finds
  // its id free.
  auto on_end = [entry, weak = std::weak_ptr<Ended>(ended_)](std::exception_ptr) {
    entry->finished->store(true);
    if (auto ended = weak.lock()) {
      std::lock_guard lock(ended->mutex);
      ended->tasks.push_back(entry);
    }
    entry->ended.stop();
  };
  std::visit(
      [&](const auto& executor) {
        asio::co_spawn(executor, std::move(task),
                       asio::bind_cancellation_slot(
                           entry->signal.slot(), asio::bind_executor(executor, std::move(on_end))));
      },
      executor_);
  tasks_.emplace(id, std::move(entry));
  return true;
}

std::shared_ptr<async::StopSignal> RunningCalls::cancel(const std::string& id) {
  drop_ended();
  const auto found = tasks_.find(id);
  if (found == tasks_.end())
    return nullptr;
  abort(found->second);
  return std::shared_ptr<async::StopSignal>(found->second, &found->second->ended);
}

void start_device_call(RunningCalls& calls, const framework::App& app, CallFrame call,
                       const ResultSender& sender) {
  const std::string id = call.id;
  if (call.refusal) {
    sender(build_result_frame(id, fail(ErrorKind::kDenied, std::move(*call.refusal))));
    return;
  }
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
