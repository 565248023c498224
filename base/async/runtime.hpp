#pragma once

// The asynchronous runtime the application owns: a multi-threaded Boost.Asio io_context
// for asynchronous command bodies, server calls and timers (C++20 coroutines,
// asio::awaitable); a single-threaded io_context of its own for the device link, whose
// socket, frame loop, calls and writer would otherwise hand every frame across threads; and
// a separate pool of blocking threads for file, process, screen and local-stack work.
//
// Objects holding suspended operations of this runtime (locks with waiters, signals,
// channels) must be destroyed before the runtime.
//
// A compiler fault every coroutine of the project must avoid: g++ 12 destroys twice a
// lambda with captures, or any brace-initialised aggregate, written as a temporary inside a
// co_await expression (a double free). Name it first:
//   auto job = [path] { return read(path); };
//   auto text = co_await runtime.spawn_blocking(std::move(job));
// Temporaries of ordinary classes (std::string, awaitables) are not affected.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/async/blocking_pool.hpp"
#include "base/async/completion.hpp"
#include "base/async/panic.hpp"

namespace tellune::async {

// The failure of a blocking job itself, as opposed to an error the job returned. what() is
// the text a command answers for it.
class JobError : public std::runtime_error {
 public:
  enum class Reason { kPanicked, kCancelled };

  explicit JobError(Reason reason);
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

namespace detail {

// The blocking pool of a runtime, found from the io_contexts it runs.
class BlockingPoolService : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& context) : service(context) {}

  // Runs `fn` on the pool; false while no pool is attached.
  bool submit(std::move_only_function<void()>& fn);
  // The runtime's pool, or none once the runtime lets go of it.
  void attach(BlockingPool* pool);

 private:
  void shutdown() override {}

  std::mutex mutex_;
  BlockingPool* pool_ = nullptr;
};

}  // namespace detail

struct RuntimeOptions {
  // Threads running the io_context; 0 means one per hardware thread.
  unsigned io_threads = 0;
  // Upper bound of the blocking pool, which grows on demand.
  std::size_t max_blocking_threads = 512;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Drops the blocking jobs that have not started, waits for the running ones, then stops
  // the io_context: tasks still suspended are destroyed, not resumed.
  ~Runtime();

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // The device link's own thread. Work awaited there resumes there; only blocking jobs
  // (spawn_blocking) leave it.
  asio::io_context::executor_type link_executor() { return link_.get_executor(); }

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor
  // with fn's value. A Panic inside fn becomes JobError{kPanicked} (the panic hook has
  // already reported it); any other exception from fn is passed through unchanged. A job
  // dropped by shutdown before it started gives JobError{kCancelled}. When the awaiting
  // operation is cancelled through its cancellation slot, the coroutine resumes at once with
  // operation_aborted; the job itself runs to its end and its outcome is dropped.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn);

  // Starts `fn` on the blocking pool and returns at once; nobody waits for it. A Panic ends
  // the job (already reported); another exception is written to standard error.
  void start_blocking(std::move_only_function<void()> fn);

  // The same, but `fn` runs only once every job started before it in the same `order` has
  // ended, so that work the window loop hands off in turn is carried out in the order it was
  // handed off, one job at a time, as the loop itself would have done it. An order names the
  // one resource its jobs wait on (a file, the keychain): jobs of other orders never wait for
  // it, so a stuck keyring holds back keychain work only.
  void start_in_order(std::string_view order, std::move_only_function<void()> fn);

 private:
  template <typename R, typename Handler, typename F>
  void start_job(Handler handler, F fn);
  // The jobs of one order that wait for the one running, and whether one runs.
  struct InOrder {
    std::deque<std::move_only_function<void()>> waiting;
    bool running = false;
  };

  // Runs the jobs of `order` until none is left.
  void run_in_order(InOrder& order);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Declared after io_: its suspended tasks, destroyed with it, may hold work of io_.
  asio::io_context link_{1};
  asio::executor_work_guard<asio::io_context::executor_type> link_work_;
  // Each order by its name; an entry, once made, stays where it is for the runtime's life.
  std::mutex in_order_mutex_;
  std::map<std::string, InOrder, std::less<>> in_order_;
  BlockingPool blocking_;
  std::vector<std::thread> io_threads_;
};

// Runs `fn` on the blocking pool of the runtime whose io_context `executor` runs on, so that the
// thread behind `executor` does not wait for it; runs it at once where the executor belongs to
// no runtime or the runtime is ending. `fn` always runs: for work that must be done, such as
// reaping a child process.
void run_blocking_from(const asio::any_io_executor& executor, std::move_only_function<void()> fn);

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::optional<detail::ValueOf<R>>;
  // Kept out of the co_await expression, where g++ 12 mishandles temporaries (see above). The
  // call names `this`, which clang 16 otherwise takes for an unused capture of a generic lambda.
  auto job =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
          [this](auto handler, F fn) { this->start_job<R>(std::move(handler), std::move(fn)); },
          asio::use_awaitable, std::move(fn));
  Outcome outcome = co_await std::move(job);
  if constexpr (!std::is_void_v<R>)
    co_return std::move(*outcome);
}

template <typename R, typename Handler, typename F>
void Runtime::start_job(Handler handler, F fn) {
  using Outcome = std::optional<detail::ValueOf<R>>;
  using Waiter = detail::Completion<std::exception_ptr, Outcome>;
  // The job and the waiter's cancellation race to end the wait; whichever comes first takes
  // the waiter.
  struct Shared {
    std::mutex mutex;
    std::optional<Waiter> waiter;

    void finish(std::exception_ptr failure, Outcome outcome) {
      std::optional<Waiter> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(waiter);
      }
      if (taken)
        std::move(*taken).complete(std::move(failure), std::move(outcome));
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->waiter.emplace(std::move(handler));
  if (auto slot = shared->waiter->cancellation_slot(); slot.is_connected()) {
    // Weak: the slot lives in the waiter's coroutine, which the waiter itself owns.
    slot.assign([weak = std::weak_ptr<Shared>(shared)](asio::cancellation_type) {
      if (auto shared = weak.lock())
        shared->finish(
            std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
            std::nullopt);
    });
  }
  blocking_.submit(BlockingPool::Job{
      .run =
          [shared, fn = std::move(fn)]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
                shared->finish(nullptr, Outcome(std::in_place));
              } else {
                shared->finish(nullptr, Outcome(fn()));
              }
            } catch (const Panic&) {
              shared->finish(std::make_exception_ptr(JobError(JobError::Reason::kPanicked)),
                             std::nullopt);
            } catch (...) {
              shared->finish(std::current_exception(), std::nullopt);
            }
          },
      .drop =
          [shared] {
            shared->finish(std::make_exception_ptr(JobError(JobError::Reason::kCancelled)),
                           std::nullopt);
          },
  });
}

}  // namespace tellune::async
