#pragma once

// How one IPC command is carried out: read the handles and named arguments it declares from
// the invoke, in the order declared, call its body with them, and turn the body's outcome into
// the call's one reply. The first handle or argument that cannot be read rejects the call with
// its text and the body does not run.
//
// Arguments are looked up by their camelCase key in the top-level object of the argument body
// (a body that is not an object has no keys) and read by the strict JSON codec, so the value
// kinds accept exactly this:
//   text            a string, also empty                  std::string
//   optional text   a string, null or a missing key       std::optional<std::string>
//   number          any number, taken as a double         double
//   count           an integer from 0 to 4294967295        std::uint32_t
//   flag            true or false                          bool
//   UUID            a string holding a UUID                Uuid
//   one of names    a string naming an enumerator          a described enumeration
//   record          an object, or an array of its members  a described record
//   optional record like record, or null or missing       std::optional<record>
//   list            an array of the element's kind         std::vector<element>
// A read that fails answers "invalid args `{key}` for command `{name}`: " followed by
// "command {name} missing required key {key}" or the codec's message for the value.
//
// Handles come from the call, not from its arguments: the application, the calling window
// (only a window's own page has one: "current webview is not a WebviewWindow"), the calling
// web view whatever it is, and a managed state by type.
//
// A body gives nothing (void), a value, Result<void> or Result<value>; a value is sent as its
// JSON form and an error as its message text, unchanged. Bodies of asynchronous commands give
// the same wrapped in asio::awaitable.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/panic.hpp"
#include "base/async/runtime.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "framework/app.hpp"
#include "framework/ipc.hpp"

namespace tellune::app {

// The text of a call whose handle or argument cannot be read.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view message);
std::string missing_key_text(std::string_view command, std::string_view key);
inline constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";
std::string state_not_managed_text(std::string_view command, std::string_view key);

namespace detail {

// The value under `key`, or null when the body has no such key.
const boost::json::value* find_key(const boost::json::value& args, std::string_view key);

template <class T>
Result<T> read_value(const boost::json::value& value) {
  return json::from_value<T>(value);
}
template <>
Result<Uuid> read_value<Uuid>(const boost::json::value& value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// A named argument of kind T (see the table above).
template <class T>
struct Arg {
  std::string_view key;

  Result<T> read(const framework::App&, const framework::Invoke& invoke) const {
    const boost::json::value* value = detail::find_key(invoke.args, key);
    if (!value) {
      if constexpr (detail::IsOptional<T>::value)
        return T{};
      return fail(invalid_args_text(invoke.name, key, missing_key_text(invoke.name, key)));
    }
    Result<T> read = detail::read_value<T>(*value);
    if (!read)
      return fail(invalid_args_text(invoke.name, key, read.error().message));
    return read;
  }
};

struct AppHandle {
  Result<framework::App> read(const framework::App& app, const framework::Invoke&) const {
    return app;
  }
};

struct WindowHandle {
  Result<framework::Window> read(const framework::App&, const framework::Invoke& invoke) const;
};

struct WebviewHandle {
  Result<framework::Webview> read(const framework::App&, const framework::Invoke& invoke) const {
    return invoke.caller;
  }
};

template <class T>
struct StateHandle {
  // The name under which the command declares the state, for the error text.
  std::string_view key;

  Result<std::reference_wrapper<framework::Managed<T>>> read(
      const framework::App& app, const framework::Invoke& invoke) const {
    if (framework::Managed<T>* state = app.try_state<T>())
      return std::ref(*state);
    return fail(state_not_managed_text(invoke.name, key));
  }
};

// The readers, as the command table names them.
inline AppHandle app() {
  return {};
}
inline WindowHandle window() {
  return {};
}
inline WebviewHandle webview() {
  return {};
}
template <class T>
StateHandle<T> state(std::string_view key) {
  return {key};
}
inline Arg<std::string> text(std::string_view key) {
  return {key};
}
inline Arg<std::optional<std::string>> optional_text(std::string_view key) {
  return {key};
}
inline Arg<double> number(std::string_view key) {
  return {key};
}
inline Arg<std::uint32_t> count(std::string_view key) {
  return {key};
}
inline Arg<bool> flag(std::string_view key) {
  return {key};
}
inline Arg<Uuid> uuid(std::string_view key) {
  return {key};
}
template <class Enum>
Arg<Enum> one_of(std::string_view key) {
  return {key};
}
template <class Record>
Arg<Record> record(std::string_view key) {
  return {key};
}
template <class Record>
Arg<std::optional<Record>> optional_record(std::string_view key) {
  return {key};
}
template <class Element>
Arg<std::vector<Element>> list(std::string_view key) {
  return {key};
}

namespace detail {

template <class Reader>
using ReadType =
    typename std::invoke_result_t<decltype(&Reader::read), const Reader&, const framework::App&,
                                  const framework::Invoke&>::value_type;

// Reads every handle and argument in order; stops at the first that fails.
template <class... Readers>
Result<std::tuple<ReadType<Readers>...>> read_all(const framework::App& app,
                                                  const framework::Invoke& invoke,
                                                  const std::tuple<Readers...>& readers) {
  std::tuple<std::optional<ReadType<Readers>>...> values;
  std::optional<Error> error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto read_one = [&](const auto& reader, auto& slot) {
      if (error)
        return;
      auto value = reader.read(app, invoke);
      if (value)
        slot.emplace(std::move(*value));
      else
        error = std::move(value.error());
    };
    (read_one(std::get<I>(readers), std::get<I>(values)), ...);
    (void)read_one;  // unused when the command reads nothing
  }
  (std::index_sequence_for<Readers...>{});
  if (error)
    return fail(std::move(*error));
  return std::apply([](auto&... slot) { return std::tuple(std::move(*slot)...); }, values);
}

template <class T>
boost::json::value json_of(const T& value) {
  if constexpr (std::is_same_v<T, boost::json::value>)
    return value;
  else
    return json::to_value(value);
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Sends a body's outcome.
template <class Outcome>
void send(framework::Reply& reply, const Outcome& outcome) {
  if constexpr (IsResult<Outcome>::value) {
    if (!outcome) {
      reply.reject(outcome.error().message);
    } else if constexpr (std::is_void_v<typename Outcome::value_type>) {
      reply.resolve(nullptr);
    } else {
      reply.resolve(json_of(*outcome));
    }
  } else {
    reply.resolve(json_of(outcome));
  }
}

template <class Body, class Values>
void call_and_send(framework::Reply& reply, const Body& body, Values values) {
  using Outcome = decltype(std::apply(body, std::move(values)));
  if constexpr (std::is_void_v<Outcome>) {
    std::apply(body, std::move(values));
    reply.resolve(nullptr);
  } else {
    send(reply, std::apply(body, std::move(values)));
  }
}

template <class T>
struct AwaitedOf;
template <class T>
struct AwaitedOf<boost::asio::awaitable<T>> {
  using type = T;
};

// Answers a call whose body threw. A panic was reported by the panic hook, and the dropped
// reply tells the page the call ended; any other exception is the call's error, so that a
// library's failure ends one call and never the process.
inline void reject_escaped(framework::Reply& reply, std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const async::Panic&) {
  } catch (const std::exception& error) {
    reply.reject(error.what());
  } catch (...) {
    reply.reject("The command failed unexpectedly.");
  }
}

template <class Body, class... Readers>
boost::asio::awaitable<void> run_task(framework::App app, framework::Invoke invoke, Body body,
                                      std::tuple<Readers...> readers) {
  try {
    auto values = read_all(app, invoke, readers);
    if (!values) {
      invoke.reply.reject(values.error().message);
      co_return;
    }
    using Outcome = typename AwaitedOf<decltype(std::apply(body, std::move(*values)))>::type;
    if constexpr (std::is_void_v<Outcome>) {
      co_await std::apply(body, std::move(*values));
      invoke.reply.resolve(nullptr);
    } else {
      Outcome outcome = co_await std::apply(body, std::move(*values));
      send(invoke.reply, outcome);
    }
  } catch (...) {
    reject_escaped(invoke.reply, std::current_exception());
  }
}

}  // namespace detail

// Carries out a synchronous command on the calling (main) thread; the reply is sent before
// this returns.
template <class Body, class... Readers>
void run_now(const framework::App& app, framework::Invoke& invoke, const Body& body,
             const std::tuple<Readers...>& readers) {
  try {
    auto values = detail::read_all(app, invoke, readers);
    if (!values) {
      invoke.reply.reject(values.error().message);
      return;
    }
    detail::call_and_send(invoke.reply, body, std::move(*values));
  } catch (...) {
    detail::reject_escaped(invoke.reply, std::current_exception());
  }
}

// Carries out a synchronous command whose body waits (on the disk, the keychain, a walk of
// folders): its arguments are read at once on the calling (main) thread, as run_now reads them,
// then the body runs on the blocking pool of `runtime` once every body handed over before it
// in `order` has ended, and replies there. Commands so handed over keep the order in which the
// main thread would have carried them out.
template <class Body, class... Readers>
void run_in_order(async::Runtime& runtime, std::string_view order, const framework::App& app,
                  framework::Invoke& invoke, const Body& body,
                  const std::tuple<Readers...>& readers) {
  try {
    auto values = detail::read_all(app, invoke, readers);
    if (!values) {
      invoke.reply.reject(values.error().message);
      return;
    }
    runtime.start_in_order(
        order, [reply = std::move(invoke.reply), body, values = std::move(*values)]() mutable {
          try {
            detail::call_and_send(reply, body, std::move(values));
          } catch (...) {
            detail::reject_escaped(reply, std::current_exception());
          }
        });
  } catch (...) {
    detail::reject_escaped(invoke.reply, std::current_exception());
  }
}

// Starts an asynchronous command as a task on `executor` and returns at once, before any
// argument is read; the task reads them, awaits the body and replies.
template <class Body, class... Readers>
void run_as_task(const boost::asio::any_io_executor& executor, const framework::App& app,
                 framework::Invoke&& invoke, const Body& body,
                 const std::tuple<Readers...>& readers) {
  boost::asio::co_spawn(executor, detail::run_task(app, std::move(invoke), body, readers),
                        boost::asio::detached);
}

}  // namespace tellune::app
