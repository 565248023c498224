#pragma once

// The pool of threads for work that blocks: file, process, screen and local-stack jobs. It
// grows on demand, one thread per job that finds no idle thread, up to a bound; jobs beyond
// the bound wait in FIFO order. Jobs of minutes (a local-stack set-up) thus never hold back
// short ones while the bound is not reached.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tellune::async {

class BlockingPool {
 public:
  // One unit of work. `run` is called on a pool thread; `drop` is called instead when the
  // pool shuts down before the job started (or after shutdown, at once).
  struct Job {
    std::move_only_function<void()> run;
    std::move_only_function<void()> drop;
  };

  explicit BlockingPool(std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  void submit(Job job);

  // Drops the jobs that have not started, waits for the running ones and joins the threads.
  // Idempotent.
  void shutdown();

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tellune::async
