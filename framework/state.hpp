#pragma once

// Managed states: process-wide objects registered once and looked up by type for the whole run,
// each behind its own lock. A holder that unwinds through the lock with an exception marks it
// poisoned, so that later readers can refuse to trust what it left half-changed.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"

namespace tellune::framework {

// The text of a lock that a failing holder left poisoned.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <typename T>
class Managed {
 public:
  explicit Managed(T value) : value_(std::move(value)) {}
  Managed(const Managed&) = delete;
  Managed& operator=(const Managed&) = delete;

  // Exclusive access for as long as the guard lives.
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Managed;
    explicit Guard(Managed& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Managed* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Waits for the lock; fails with kPoisonedLock when an earlier holder failed inside.
  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_)
      return fail(std::string(kPoisonedLock));
    return guard;
  }
  // Waits for the lock and takes the value as it is, poisoned or not.
  Guard lock_ignoring_poison() { return Guard(*this); }
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;
  T value_;
};

// The managed states of one application, by type.
class StateRegistry {
 public:
  // Registers `value` as the state of type T. A second registration of the same type keeps the
  // first state and answers false.
  template <typename T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(typeid(T));
    if (inserted)
      it->second = std::make_shared<Managed<T>>(std::move(value));
    return inserted;
  }

  // The state of type T, or null when none was registered.
  template <typename T>
  Managed<T>* find() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(typeid(T));
    return it == states_.end() ? nullptr : static_cast<Managed<T>*>(it->second.get());
  }

  // The state of type T. Looking up a state that was never registered is a programming error.
  template <typename T>
  Managed<T>& get() const {
    if (Managed<T>* state = find<T>())
      return *state;
    throw std::logic_error(std::string("no managed state of type ") + typeid(T).name());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tellune::framework
