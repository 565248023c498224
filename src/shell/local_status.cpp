#include "src/shell/local_status.hpp"

#include <exception>

#include "platform/reachability.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"

namespace tellune::shell {
namespace {

// The legacy instance's address, where a local server answers when one runs.
constexpr std::string_view kLocalServerUrl = "http://localhost:3000/";

}  // namespace

local_stack::DockerStatus local_status_blocking(const framework::App& app) {
  const bool answered =
      platform::probe_server_reachable(*url::Url::parse(kLocalServerUrl)).has_value();
  return local_stack::docker_presence(app, answered);
}

boost::asio::awaitable<Result<local_stack::DockerStatus>> local_docker_status(framework::App app) {
  auto job = [app]() -> Result<local_stack::DockerStatus> { return local_status_blocking(app); };
  co_return co_await app::run_blocking_job(app, std::move(job));
}

}  // namespace tellune::shell
