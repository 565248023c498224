// tellune-dev local-status: the `local_status` command body on a real runtime, with the docker
// tool found on PATH like the application finds it.
//   local-status   {"status":"no_docker"|"docker_stopped"|"running"|"ready"} or {"error":…}

#include "src/shell/local_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {

int run_local_status(Args args) {
  if (!args.empty())
    return print_usage("local-status");
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1});
  Result<local_stack::DockerStatus> status =
      boost::asio::co_spawn(runtime.executor(), shell::local_status(runtime),
                            boost::asio::use_future)
          .get();
  if (!status)
    return print_error(status.error().message);
  return print_json(boost::json::object{{"status", local_stack::docker_status_text(*status)}});
}

}  // namespace tellune::dev
