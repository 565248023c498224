#include "base/async/blocking_pool.hpp"

#include <exception>

#include "base/async/escaped.hpp"

namespace tellune::async {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      // Every queued job needs an idle thread of its own; counting only whether some thread
      // is idle would let two quick submissions share one.
      if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        ++idle_;  // the new thread is idle from its start
        threads_.emplace_back([this] { work(); });
      } else {
        ready_.notify_one();
      }
      return;
    }
  }
  job.drop();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (Job& job : dropped)
    job.drop();
  for (std::thread& thread : threads)
    thread.join();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_)
      return;
    --idle_;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      report_escaped(std::current_exception());
    }
    job = {};
    lock.lock();
    ++idle_;
  }
}

}  // namespace tellune::async
