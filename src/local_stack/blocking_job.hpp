#pragma once

// Blocking work of the local server stack awaited from a task: the job runs on the runtime's
// blocking pool, and a job that ends abnormally (it panicked, or shutdown dropped it) becomes
// the runtime's description of that failure.

#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/app/app_services.hpp"

namespace tellune::local_stack {

// `fn` returns a Result.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_job(const framework::App& app, F fn) {
  async::Runtime& runtime = app::runtime_of(app);
  try {
    co_return co_await runtime.spawn_blocking(std::move(fn));
  } catch (const async::JobError& failure) {
    co_return fail(failure.what());
  }
}

}  // namespace tellune::local_stack
