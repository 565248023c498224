#pragma once

// A one-shot channel: one value sent once from any thread, received by one awaiting
// coroutine. The two ends are made together by oneshot<T>() and may live on different
// threads; each may be dropped at any time.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/completion.hpp"

namespace tellune::async {

namespace detail {

template <typename T>
class OneshotState {
 public:
  using Waiter = typename WaiterQueue<std::optional<T>>::Waiter;

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (!receiving_)
        return false;
      waiter = receiver_.pop_front();
      if (!waiter) {
        value_.emplace(std::move(value));
        return true;
      }
    }
    std::move(*waiter).complete({}, std::move(value));
    return true;
  }

  // The sender is gone: a receiver still waiting learns that no value will come.
  void close() {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return;
      closed_ = true;
      waiter = receiver_.pop_front();
    }
    if (waiter)
      std::move(*waiter).complete({}, std::nullopt);
  }

  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiving_ = false;
  }

  void receive(Waiter waiter) {
    std::optional<T> ready;
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        receiver_.push(std::move(waiter));
        return;
      }
      ready.swap(value_);
    }
    std::move(waiter).complete({}, std::move(ready));
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  bool receiving_ = true;
  std::optional<T> value_;
  WaiterQueue<std::optional<T>> receiver_{mutex_};
};

}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { close(); }

  // Sends the value; the sender is used up. False when the receiver is gone.
  bool send(T value) && {
    auto state = std::move(state_);
    return state->send(std::move(value));
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void close() {
    if (state_)
      std::exchange(state_, nullptr)->close();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    drop();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value once it is sent, or nullopt when the sender was dropped without sending (or
  // the value was already received). One receive at a time; cancellable through its
  // cancellation slot (throws operation_aborted, the value, if it comes later, stays).
  asio::awaitable<std::optional<T>> receive() {
    // Kept out of the co_await expression, where g++ 12 mishandles temporaries (see
    // runtime.hpp).
    auto receiving = asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::OneshotState<T>> state) {
          state->receive(typename detail::OneshotState<T>::Waiter(std::move(handler)));
        },
        asio::use_awaitable, state_);
    co_return co_await std::move(receiving);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (state_)
      std::exchange(state_, nullptr)->drop_receiver();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tellune::async
