#include "src/local_stack/operation_lock.hpp"

namespace tellune::local_stack {
LocalOperation::LocalOperation(std::shared_ptr<std::mutex> mutex)
    : mutex_(std::move(mutex)), lock_(*mutex_, std::try_to_lock) {}

Result<LocalOperation> try_local_operation(const framework::App& app) {
  LocalOperation operation(app.state<OperationLock>().lock_ignoring_poison()->mutex);
  if (!operation.held())
    return fail(kOperationBusy);
  return operation;
}

}  // namespace tellune::local_stack
