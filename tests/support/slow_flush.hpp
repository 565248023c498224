#pragma once

// A disk whose first flush is slow, for the durable writer's callers: the first fsync waits
// until the test lets it go on, and says when it has begun.

#include <atomic>
#include <future>

#include "platform/system_calls.hpp"

namespace tellune::testing {

class SlowFlush final : public platform::SystemCalls {
 public:
  int fsync(int fd) const override {
    if (!begun_.exchange(true)) {
      flushing_.set_value();
      go_on_.wait();
    }
    return SystemCalls::fsync(fd);
  }

  std::future<void> flushing() { return flushing_.get_future(); }
  void go_on() { release_.set_value(); }

 private:
  mutable std::atomic<bool> begun_ = false;
  mutable std::promise<void> flushing_;
  std::promise<void> release_;
  std::shared_future<void> go_on_ = release_.get_future().share();
};

}  // namespace tellune::testing
