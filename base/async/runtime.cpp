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
  work_.reset();
  link_work_.reset();
  io_.stop();
  link_.stop();
  for (std::thread& thread : io_threads_)
    thread.join();
}

void Runtime::start_blocking(std::move_only_function<void()> fn) {
  blocking_.submit(BlockingPool::Job{.run = std::move(fn), .drop = [] {}});
}

}  // namespace tellune::async
