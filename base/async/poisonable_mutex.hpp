#pragma once

// A blocking mutual-exclusion lock around a value that remembers a holder's failure: a
// guard released while an exception unwinds through it (a panic, or any other exception)
// marks the mutex poisoned, because the value may have been left half-changed. Later
// lockers learn it from lock(); lock_ignoring_poison() takes the lock as if nothing had
// happened, for the places that can live with the value as it was left.

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tellune::async {

// The text lock() fails with on a poisoned mutex, as the commands answer it.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <typename T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_)
        owner_->poisoned_.store(true);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // The guard, or kPoisonedLockText when an earlier holder failed inside (the lock is then
  // not held).
  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load())
      return fail(std::string(kPoisonedLockText));
    return guard;
  }

  // The guard whatever earlier holders did; the poison stays.
  Guard lock_ignoring_poison() { return Guard(*this); }

  bool is_poisoned() const noexcept { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tellune::async
