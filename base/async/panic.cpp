#include "base/async/panic.hpp"

#include <atomic>

namespace tellune::async {
namespace {

std::atomic<PanicHook> installed_hook{nullptr};
static_assert(std::atomic<PanicHook>::is_always_lock_free,
              "the hook must be readable from a signal handler");

}  // namespace

bool install_panic_hook(PanicHook hook) noexcept {
  PanicHook none = nullptr;
  return hook != nullptr && installed_hook.compare_exchange_strong(none, hook);
}

PanicHook installed_panic_hook() noexcept {
  return installed_hook.load();
}

void panic(std::string message, std::source_location location) {
  Panic failure(std::move(message), location);
  if (PanicHook hook = installed_hook.load())
    hook(failure);
  throw failure;
}

}  // namespace tellune::async
