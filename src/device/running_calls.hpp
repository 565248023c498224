#pragma once

// The server calls of one run of the device link that may still be running, by call id. Each
// call is a task of its own on one executor of the table: the link's one-thread executor
// itself, or a strand (the link's own strand when the table is given it), so that a call costs
// no hop between threads; the table aborts it (a `cancel` frame, the end of the run) at its
// current wait through its cancellation slot. Destroying the table aborts every task still in
// it without waiting for any.
//
// A call whose id is still running is refused at once: replacing its entry would leave a task
// that could no longer be cancelled and that outlived its link.
//
// The table belongs to the link's reader: one coroutine uses it at a time.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/stop_signal.hpp"
#include "framework/app.hpp"
#include "src/device/dispatch.hpp"
#include "src/device/frames.hpp"

namespace tellune::device {

class RunningCalls {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // The executor of an io_context that runs on one thread only (the link's): tasks on it need
  // no strand to keep them apart.
  struct OneThread {
    boost::asio::io_context::executor_type executor;
  };

  // The tasks run on `executor` when it is a strand, else on a strand of it.
  explicit RunningCalls(const boost::asio::any_io_executor& executor);
  // The tasks run on the one thread's executor itself.
  explicit RunningCalls(OneThread one_thread);
  ~RunningCalls();
  RunningCalls(const RunningCalls&) = delete;
  RunningCalls& operator=(const RunningCalls&) = delete;

  // Starts `task` under `id` after dropping the entries of ended tasks. When a task of that
  // id is still running nothing is started and false is answered. The id counts as free again
  // once the task ends or, earlier, once it sets `done` (a call sets it just before its result
  // goes out, so that a server reusing the id on receipt is not refused).
  using Done = std::shared_ptr<std::atomic<bool>>;
  bool start(const std::string& id, boost::asio::awaitable<void> task,
             Done done = std::make_shared<std::atomic<bool>>(false));
  // Aborts the task of `id` without waiting for it; answers the task's end, set once it has
  // stopped, or none when the table had no entry for `id`. The entry stays until the task has
  // stopped, so that a call reusing the id meanwhile is refused rather than run beside it.
  std::shared_ptr<async::StopSignal> cancel(const std::string& id);

 private:
  struct Task;
  struct Ended;
  void abort(const std::shared_ptr<Task>& task);
  // Takes the tasks that have ended since the last call out of the table.
  void drop_ended();

  std::variant<Strand, boost::asio::io_context::executor_type> executor_;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_;
  std::shared_ptr<Ended> ended_;
  // The ended tasks being taken out; kept, with the list of the ended ones, so that their
  // memory serves every call instead of being taken and given back each time.
  std::vector<std::shared_ptr<Task>> dropping_;
};

// What the link does with a `call` frame: runs it with run_device_call under its id, or, when
// a call of that id is still running, answers it at once with a "denied" result.
void start_device_call(RunningCalls& calls, const framework::App& app, CallFrame call,
                       const ResultSender& sender);

}  // namespace tellune::device
