#pragma once

// An unbounded first-in first-out queue between tasks: any number of senders on any thread, one
// receiving coroutine. Sending never waits. Closing discards what is still queued and ends the
// receiver's wait; later sends are dropped.
//
// The queue is shared (make it with std::make_shared) so that senders may outlive the receiver.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/completion.hpp"

namespace tellune::async {

template <typename T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  AsyncQueue() = default;
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Queues the value, or hands it straight to a waiting receiver. False when the queue is
  // closed; the value is then dropped.
  bool send(T value) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return false;
      waiter = receiver_.pop_front();
      if (!waiter) {
        items_.push_back(std::move(value));
        return true;
      }
    }
    std::move(*waiter).complete({}, std::move(value));
    return true;
  }

  void close() {
    std::optional<Waiter> waiter;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      waiter = receiver_.pop_front();
    }
    if (waiter)
      std::move(*waiter).complete({}, std::nullopt);
  }

  // The oldest value when one is queued, without waiting (and without the hop to the
  // receiver's executor that a completed wait costs); nullopt when none is or the queue is
  // closed. For the one receiver, between its waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty())
      return std::nullopt;
    std::optional<T> ready(std::move(items_.front()));
    items_.pop_front();
    return ready;
  }

  // The oldest value, waiting for one; nullopt once the queue is closed. One receive at a time;
  // cancellable through its cancellation slot (throws operation_aborted; nothing is lost).
  asio::awaitable<std::optional<T>> receive() {
    // Kept out of the co_await expression, where g++ 12 mishandles temporaries (see
    // runtime.hpp).
    auto receiving = asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<AsyncQueue> self) {
          self->wait(Waiter(std::move(handler)));
        },
        asio::use_awaitable, this->shared_from_this());
    co_return co_await std::move(receiving);
  }

 private:
  using Waiter = typename detail::WaiterQueue<std::optional<T>>::Waiter;

  void wait(Waiter waiter) {
    std::optional<T> ready;
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && items_.empty()) {
        receiver_.push(std::move(waiter));
        return;
      }
      if (!items_.empty()) {
        ready.emplace(std::move(items_.front()));
        items_.pop_front();
      }
    }
    std::move(waiter).complete({}, std::move(ready));
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::deque<T> items_;
  detail::WaiterQueue<std::optional<T>> receiver_{mutex_};
};

}  // namespace tellune::async
