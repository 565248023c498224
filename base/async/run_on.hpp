#pragma once

// Running an awaitable on another executor (a strand, another io_context) and giving its
// result to the awaiting coroutine, which resumes on its own executor.
//
// The caller's cancellation reaches the operation through a signal of our own, emitted on
// `executor`: co_spawn's own forwarding posts the emission there with a pointer into memory
// that is freed when the operation ends, so a cancellation arriving while the operation
// finishes would touch freed memory.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tellune::async {

namespace detail {

// co_spawn hands its result over through a default-constructed value; one that has no default
// travels in an optional.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

}  // namespace detail

template <typename Executor, typename T>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  if constexpr (!std::is_void_v<T> && !std::is_default_constructible_v<T>) {
    std::optional<T> outcome =
        co_await run_on(std::move(executor), detail::as_optional(std::move(operation)));
    co_return std::move(*outcome);
  } else {
    auto signal = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    if (caller.is_connected()) {
      caller.assign([signal, executor](asio::cancellation_type type) {
        asio::dispatch(executor, [signal, type] { signal->emit(type); });
      });
    }
    co_return co_await asio::co_spawn(
        executor, std::move(operation),
        asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  }
}

}  // namespace tellune::async
