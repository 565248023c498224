#pragma once

// The body of the IPC command `local_status`: is a local server answering at
// "http://localhost:3000/", and is the container engine ready to run one?

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/docker_runtime.hpp"

namespace tellune::shell {

// Probes the local server and classifies with `local_stack::docker_presence`, both in one job
// of the application's blocking pool. Fails only with the job's own failure text (a panic or a
// cancellation); reply `local_stack::docker_status_text` of the value as a JSON string.
boost::asio::awaitable<Result<local_stack::DockerStatus>> local_docker_status(framework::App app);

// The same, blocking the calling thread (not a task of the application's runtime).
local_stack::DockerStatus local_status_blocking(const framework::App& app);

}  // namespace tellune::shell
