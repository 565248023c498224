#include "base/async/runtime.hpp"

#include "base/async/escaped.hpp"

namespace tellune::async {
namespace {

const char* job_error_text(JobError::Reason reason) {
  switch (reason) {
    case JobError::Reason::kPanicked:
      return "A background job failed.";
    case JobError::Reason::kCancelled:
      return "A background job was cancelled.";
  }
  return "A background job failed.";
}

// A task's exception that nobody receives must not end the thread, let alone the process:
// report it and keep serving the other tasks.
void serve(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      report_escaped(std::current_exception());
    }
  }
}

unsigned io_thread_count(unsigned asked) {
  if (asked != 0)
    return asked;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware != 0 ? hardware : 2;
}

}  // namespace

JobError::JobError(Reason reason) : std::runtime_error(job_error_text(reason)), reason_(reason) {}

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(io_thread_count(options.io_threads))),
      work_(io_.get_executor()),
      link_work_(link_.get_executor()),
      blocking_(options.max_blocking_threads) {
  asio::use_service<detail::BlockingPoolService>(io_).attach(&blocking_);
  asio::use_service<detail::BlockingPoolService>(link_).attach(&blocking_);
  const unsigned count = io_thread_count(options.io_threads);
  io_threads_.reserve(count + 1);
  for (unsigned i = 0; i < count; ++i)
    io_threads_.emplace_back([this] { serve(io_); });
  io_threads_.emplace_back([this] { serve(link_); });
}

Runtime::~Runtime() {
  // The pool first, while the io threads still run, so that tasks awaiting a dropped job
  // learn it was cancelled.
  blocking_.shutdown();
  // Work handed off in order is owed to the resource it waits on (a window's last state, a
  // session the keychain stored too late): what the pool dropped before it started runs here.
  for (auto& [name, lane] : in_order_)
    run_in_order(lane);
  work_.reset();
  link_work_.reset();
  io_.stop();
  link_.stop();
  for (std::thread& thread : io_threads_)
    thread.join();
  // The tasks destroyed with the io_contexts after this may still hand work over.
  asio::use_service<detail::BlockingPoolService>(io_).attach(nullptr);
  asio::use_service<detail::BlockingPoolService>(link_).attach(nullptr);
}

void Runtime::start_blocking(std::move_only_function<void()> fn) {
  blocking_.submit(BlockingPool::Job{.run = std::move(fn), .drop = [] {}});
}

namespace detail {

bool BlockingPoolService::submit(std::move_only_function<void()>& fn) {
  std::lock_guard lock(mutex_);
  if (pool_ == nullptr)
    return false;
  // Dropped by a pool that shuts down first, the work is done there and then.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(fn));
  pool_->submit(
      BlockingPool::Job{.run = [shared] { (*shared)(); }, .drop = [shared] { (*shared)(); }});
  return true;
}

void BlockingPoolService::attach(BlockingPool* pool) {
  std::lock_guard lock(mutex_);
  pool_ = pool;
}

}  // namespace detail

void run_blocking_from(const asio::any_io_executor& executor, std::move_only_function<void()> fn) {
  asio::execution_context& context =
      asio::query(executor, asio::execution::context_as<asio::execution_context&>);
  if (asio::has_service<detail::BlockingPoolService>(context) &&
      asio::use_service<detail::BlockingPoolService>(context).submit(fn))
    return;
  fn();
}

void Runtime::start_in_order(std::string_view order, std::move_only_function<void()> fn) {
  InOrder* lane = nullptr;
  {
    std::lock_guard lock(in_order_mutex_);
    auto found = in_order_.find(order);
    if (found == in_order_.end())
      found = in_order_.emplace(std::string(order), InOrder{}).first;
    lane = &found->second;
    lane->waiting.push_back(std::move(fn));
    if (lane->running)
      return;
    lane->running = true;
  }
  start_blocking([this, lane] { run_in_order(*lane); });
}

void Runtime::run_in_order(InOrder& order) {
  for (;;) {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(in_order_mutex_);
      if (order.waiting.empty()) {
        order.running = false;
        return;
      }
      next = std::move(order.waiting.front());
      order.waiting.pop_front();
    }
    // One job's failure ends that job only; those after it still run.
    try {
      next();
    } catch (...) {
      report_escaped(std::current_exception());
    }
  }
}

}  // namespace tellune::async
