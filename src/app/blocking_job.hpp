#pragma once

// Blocking work awaited from a task: file walks and reads, settings and grant checks, the local
// server stack's installs and probes run as jobs on the runtime's blocking threads, so that the
// task's thread and the window stay free meanwhile.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/app/app_services.hpp"

namespace tellune::app {

// Runs `job` (answering a Result) on the blocking threads of `runtime` and awaits it. A job
// that fails inside itself (it threw, panicked, or shutdown dropped it) answers "io" with the
// runtime's description. A cancelled task stops waiting; the job, once started, runs to its end.
// Every blocking job of the application goes through here (or run_blocking_check), so that all
// of them fail alike; one that answers no Result says at its call site why.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking_job(async::Runtime& runtime,
                                                                    Job job) {
  try {
    co_return co_await runtime.spawn_blocking(std::move(job));
  } catch (const boost::system::system_error&) {
    throw;  // the task was cancelled; it ends here
  } catch (const std::exception& failure) {
    co_return fail(ErrorKind::kIo, failure.what());
  }
}

// The same on the application's runtime.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking_job(framework::App app, Job job) {
  co_return co_await run_blocking_job(runtime_of(app), std::move(job));
}

// Runs `check(app, args)`, a synchronous step of a server call that reads files (settings,
// grants, skills), as a blocking job: the link's calls share one thread, which must never wait
// on a disk. The job holds the arguments while it runs, since a cancelled call stops waiting at
// once; they come back to `args` afterwards.
template <typename Check>
boost::asio::awaitable<
    std::invoke_result_t<Check&, const framework::App&, const boost::json::object&>>
run_blocking_check(framework::App app, boost::json::object& args, Check check) {
  auto held = std::make_shared<boost::json::object>(std::move(args));
  auto job = [app, held, check = std::move(check)] { return check(app, *held); };
  auto outcome = co_await run_blocking_job(app, std::move(job));
  args = std::move(*held);
  co_return outcome;
}

}  // namespace tellune::app
