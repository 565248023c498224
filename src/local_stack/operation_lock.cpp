#include "src/local_stack/operation_lock.hpp"

namespace tellune::local_stack {
namespace {

struct OperationLock {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

// Registered on first use, so that every application that changes an instance has the lock.
std::shared_ptr<std::mutex> operation_mutex(const framework::App& app) {
  app.manage(OperationLock{});
  return app.state<OperationLock>().lock_ignoring_poison()->mutex;
}

}  // namespace

LocalOperation::LocalOperation(std::shared_ptr<std::mutex> mutex)
    : mutex_(std::move(mutex)), lock_(*mutex_, std::try_to_lock) {}

Result<LocalOperation> try_local_operation(const framework::App& app) {
  LocalOperation operation(operation_mutex(app));
  if (!operation.held())
    return fail(kOperationBusy);
  return operation;
}

}  // namespace tellune::local_stack
