#pragma once

// Racing two awaitables: both run, the first to end (with a value or an exception) wins,
// the other is cancelled through its cancellation slot and awaited to its end, so nothing
// of the loser outlives the race. The result says which won by its index: 0 for `first`,
// 1 for `second`, with void results as std::monostate; a winner's exception is rethrown.
// Cancelling the race cancels both.
//
// Both run on one strand of the caller's executor, or with race_on on an executor that already
// runs one handler at a time: the loser's cancellation is then never delivered while the loser
// runs on another thread.

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/completion.hpp"

namespace tellune::async {

namespace detail {

template <typename Outcome, typename Serial>
class Race : public std::enable_shared_from_this<Race<Outcome, Serial>> {
 public:
  using Waiter = Completion<std::exception_ptr, std::optional<Outcome>>;

  Race(Waiter waiter, Serial serial) : waiter_(std::move(waiter)), serial_(std::move(serial)) {}

  template <std::size_t Index, typename T>
  void start(asio::awaitable<T> contender) {
    asio::co_spawn(
        serial_, std::move(contender),
        asio::bind_cancellation_slot(
            signals_[Index].slot(),
            asio::bind_executor(serial_, [self = this->shared_from_this()](
                                             std::exception_ptr failure, auto&&... value) {
              self->template end<Index>(failure, std::forward<decltype(value)>(value)...);
            })));
    // The other contender may have ended inside co_spawn, before this one could be told.
    if (decided_ && !ended_[Index])
      signals_[Index].emit(asio::cancellation_type::terminal);
  }

  // Forwards a cancellation of the whole race to both contenders, on their executor.
  void watch_waiter() {
    auto slot = waiter_->cancellation_slot();
    if (!slot.is_connected())
      return;
    // Weak: the slot lives in the waiting coroutine, which the waiter owns.
    slot.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
      if (auto self = weak.lock())
        asio::post(self->serial_, [self, type] { self->cancel_running(type); });
    });
  }

 private:
  template <std::size_t Index, typename... Value>
  void end(std::exception_ptr failure, Value&&... value) {
    ended_[Index] = true;
    if (!decided_) {
      decided_ = true;
      failure_ = failure;
      if (!failure) {
        if constexpr (sizeof...(Value) == 0)
          outcome_.emplace(std::in_place_index<Index>);
        else
          outcome_.emplace(std::in_place_index<Index>, std::forward<Value>(value)...);
      }
      // The loser may end inside its cancellation (an operation that completes its handler
      // in place when cancelled), and so re-enter here before this call goes on.
      cancel_running(asio::cancellation_type::terminal);
    }
    finish_when_both_ended();
  }

  // Completes the waiter once, by whichever end of a contender comes last.
  void finish_when_both_ended() {
    if (!ended_[0] || !ended_[1] || !waiter_)
      return;
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    std::move(waiter).complete(failure_, std::move(outcome_));
  }

  void cancel_running(asio::cancellation_type type) {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      if (!ended_[i])
        signals_[i].emit(type);
    }
  }

  std::optional<Waiter> waiter_;
  Serial serial_;
  std::array<asio::cancellation_signal, 2> signals_;
  std::array<bool, 2> ended_{false, false};
  bool decided_ = false;
  std::exception_ptr failure_;
  std::optional<Outcome> outcome_;
};

}  // namespace detail

// The race with both contenders on `serial`, an executor that runs one handler at a time (a
// strand, or an io_context on one thread), instead of on a strand of their own.
template <typename Serial, typename A, typename B>
asio::awaitable<std::variant<detail::ValueOf<A>, detail::ValueOf<B>>> race_on(
    Serial serial, asio::awaitable<A> first, asio::awaitable<B> second) {
  using Outcome = std::variant<detail::ValueOf<A>, detail::ValueOf<B>>;
  // Kept out of the co_await expression, where g++ 12 mishandles temporaries (see
  // runtime.hpp).
  auto racing = asio::async_initiate<const asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<Outcome>)>(
      [](auto handler, Serial serial, asio::awaitable<A> first, asio::awaitable<B> second) {
        using State = detail::Race<Outcome, Serial>;
        auto state = std::make_shared<State>(typename State::Waiter(std::move(handler)), serial);
        state->watch_waiter();
        // Started from their executor, so that neither can end before both are running.
        asio::dispatch(serial,
                       [state, first = std::move(first), second = std::move(second)]() mutable {
                         state->template start<0>(std::move(first));
                         state->template start<1>(std::move(second));
                       });
      },
      asio::use_awaitable, std::move(serial), std::move(first), std::move(second));
  std::optional<Outcome> outcome = co_await std::move(racing);
  co_return std::move(*outcome);
}

template <typename A, typename B>
asio::awaitable<std::variant<detail::ValueOf<A>, detail::ValueOf<B>>> race(
    asio::awaitable<A> first, asio::awaitable<B> second) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await race_on(std::move(strand), std::move(first), std::move(second));
}

}  // namespace tellune::async
