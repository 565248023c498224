#pragma once

// Racing two awaitables: both run, the first to end (with a value or an exception) wins,
// the other is cancelled through its cancellation slot and awaited to its end, so nothing
// of the loser outlives the race. The result says which won by its index: 0 for `first`,
// 1 for `second`, with void results as std::monostate; a winner's exception is rethrown.
// Cancelling the race cancels both.
//
// Both run on one strand of the caller's executor: the loser's cancellation is then never
// delivered while the loser runs on another thread.

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/completion.hpp"

namespace tellune::async {

namespace detail {

template <typename Outcome, typename Strand>
class Race : public std::enable_shared_from_this<Race<Outcome, Strand>> {
 public:
  using Waiter = Completion<std::exception_ptr, std::optional<Outcome>>;

  Race(Waiter waiter, Strand strand) : waiter_(std::move(waiter)), strand_(std::move(strand)) {}

  template <std::size_t Index, typename T>
  void start(asio::awaitable<T> contender) {
    asio::co_spawn(
        strand_, std::move(contender),
        asio::bind_cancellation_slot(
            signals_[Index].slot(),
            asio::bind_executor(strand_, [self = this->shared_from_this()](
                                             std::exception_ptr failure, auto&&... value) {
              self->template end<Index>(failure, std::forward<decltype(value)>(value)...);
            })));
    // The other contender may have ended inside co_spawn, before this one could be told.
    if (decided_ && !ended_[Index])
      signals_[Index].emit(asio::cancellation_type::terminal);
  }

  // Forwards a cancellation of the whole race to both contenders, on the strand.
  void watch_waiter() {
    auto slot = waiter_->cancellation_slot();
    if (!slot.is_connected())
      return;
    // Weak: the slot lives in the waiting coroutine, which the waiter owns.
    slot.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
      if (auto self = weak.lock())
        asio::post(self->strand_, [self, type] { self->cancel_running(type); });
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
      cancel_running(asio::cancellation_type::terminal);
    }
    if (ended_[0] && ended_[1])
      std::move(*waiter_).complete(failure_, std::move(outcome_));
  }

  void cancel_running(asio::cancellation_type type) {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      if (!ended_[i])
        signals_[i].emit(type);
    }
  }

  std::optional<Waiter> waiter_;
  Strand strand_;
  std::array<asio::cancellation_signal, 2> signals_;
  std::array<bool, 2> ended_{false, false};
  bool decided_ = false;
  std::exception_ptr failure_;
  std::optional<Outcome> outcome_;
};

}  // namespace detail

template <typename A, typename B>
asio::awaitable<std::variant<detail::ValueOf<A>, detail::ValueOf<B>>> race(
    asio::awaitable<A> first, asio::awaitable<B> second) {
  using Outcome = std::variant<detail::ValueOf<A>, detail::ValueOf<B>>;
  // Kept out of the co_await expression, where g++ 12 mishandles temporaries (see
  // runtime.hpp).
  auto racing = asio::async_initiate<const asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<Outcome>)>(
      [](auto handler, asio::awaitable<A> first, asio::awaitable<B> second) {
        auto strand = asio::make_strand(asio::get_associated_executor(handler));
        using State = detail::Race<Outcome, decltype(strand)>;
        auto state = std::make_shared<State>(typename State::Waiter(std::move(handler)), strand);
        state->watch_waiter();
        // Started from the strand, so that neither can end before both are running.
        asio::dispatch(strand,
                       [state, first = std::move(first), second = std::move(second)]() mutable {
                         state->template start<0>(std::move(first));
                         state->template start<1>(std::move(second));
                       });
      },
      asio::use_awaitable, std::move(first), std::move(second));
  std::optional<Outcome> outcome = co_await std::move(racing);
  co_return std::move(*outcome);
}

}  // namespace tellune::async
