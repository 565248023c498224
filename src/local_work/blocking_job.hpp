#pragma once

// Local work's file walks and reads run as jobs on the application's blocking threads, so the
// call's task and the window stay free meanwhile.

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <type_traits>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/app/app_services.hpp"

namespace tellune::local_work {

// Runs `job` (answering a Result) on the blocking threads and awaits it. A job that fails
// inside itself answers "io" with the runtime's description. A cancelled call stops waiting;
// the job, once started, runs to its end.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking_job(framework::App app, Job job) {
  try {
    co_return co_await app::runtime_of(app).spawn_blocking(std::move(job));
  } catch (const boost::system::system_error&) {
    throw;  // the call was cancelled; its task ends here
  } catch (const std::exception& failure) {
    co_return fail(ErrorKind::kIo, failure.what());
  }
}

}  // namespace tellune::local_work
