#pragma once

// Building blocks shared by the asynchronous primitives of this folder: a suspended
// operation's completion handler kept type-erased until the operation ends, and a FIFO of
// such operations whose members can leave the queue when their operation is cancelled.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tellune::async {

namespace asio = boost::asio;

namespace detail {

// The value an awaitable of T yields, with void standing as std::monostate so that it can
// be stored and passed like any other value.
template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The completion handler of one suspended operation. The handler is always resumed by a
// post to its own executor, never inline: whoever ends the operation may hold a lock or run
// on another thread, and the waiter's code must not run inside that.
template <typename... Args>
class Completion {
 public:
  template <typename Handler>
  explicit Completion(Handler handler)
      : slot_(asio::get_associated_cancellation_slot(handler)),
        resume_(make_resume(std::move(handler))) {}

  // Where the operation learns that its waiter was cancelled; unconnected when the waiter
  // cannot be cancelled.
  asio::cancellation_slot cancellation_slot() const { return slot_; }

  // Ends the operation. Call once.
  void complete(Args... args) && {
    auto resume = std::move(resume_);
    resume(std::move(args)...);
  }

 private:
  template <typename Handler>
  static std::move_only_function<void(Args...)> make_resume(Handler handler) {
    // The work guard keeps the waiter's executor running while the operation is pending.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    return [handler = std::move(handler), work = std::move(work)](Args... args) mutable {
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler),
                            args = std::make_tuple(std::move(args)...)]() mutable {
        // The slot belongs to the waiter; it is cleared on the waiter's executor so that a
        // late cancellation cannot reach an operation that has already ended.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.clear();
        std::apply(std::move(handler), std::move(args));
      });
      work.reset();
    };
  }

  asio::cancellation_slot slot_;
  std::move_only_function<void(Args...)> resume_;
};

// A FIFO of suspended operations whose first completion argument is an error code. A waiter
// whose operation is cancelled leaves the queue and completes with operation_aborted (and
// default values for the other arguments). The queue does not lock itself: its owner guards
// it, together with the owner's own state, by the lock passed to the constructor, and holds
// that lock around every call.
template <typename... Rest>
class WaiterQueue {
 public:
  using Waiter = Completion<boost::system::error_code, Rest...>;

  explicit WaiterQueue(std::mutex& guard) : guard_(guard) {}
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;

  bool empty() const { return waiters_.empty(); }

  void push(Waiter waiter) {
    const std::uint64_t id = next_id_++;
    // Assigned while the owner's lock is held, so no other thread can end the waiter (and
    // clear its slot) before the assignment is complete.
    if (auto slot = waiter.cancellation_slot(); slot.is_connected())
      slot.assign([this, id](asio::cancellation_type) { cancel(id); });
    waiters_.push_back(Entry{id, std::move(waiter)});
  }

  std::optional<Waiter> pop_front() {
    if (waiters_.empty())
      return std::nullopt;
    std::optional<Waiter> front(std::move(waiters_.front().waiter));
    waiters_.pop_front();
    return front;
  }

 private:
  struct Entry {
    std::uint64_t id;
    Waiter waiter;
  };

  void cancel(std::uint64_t id) {
    std::optional<Waiter> cancelled;
    {
      std::lock_guard lock(guard_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          cancelled.emplace(std::move(it->waiter));
          waiters_.erase(it);
          break;
        }
      }
    }
    if (cancelled)
      std::move(*cancelled).complete(asio::error::operation_aborted, Rest{}...);
  }

  std::mutex& guard_;
  std::list<Entry> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace detail
}  // namespace tellune::async
