#pragma once

// One change to a local instance at a time, in the whole process: a set-up, start, stop or
// update takes the operation lock for its whole run. The lock is only ever tried: a second
// operation is refused at once rather than queued behind a run that may take half an hour.

#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::local_stack {

inline constexpr char kOperationBusy[] = "Another local instance operation is still running.";

// The managed state holding the operation lock.
struct OperationLock {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

// Held for as long as it lives; released on every way out of the operation.
class LocalOperation {
 public:
  // Tries `mutex`; `held` tells whether it was free.
  explicit LocalOperation(std::shared_ptr<std::mutex> mutex);
  bool held() const { return lock_.owns_lock(); }

 private:
  // Shared with the state, so the guard stays valid whatever happens to the application.
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// The lock when it is free; kOperationBusy while another operation holds it.
Result<LocalOperation> try_local_operation(const framework::App& app);

}  // namespace tellune::local_stack
