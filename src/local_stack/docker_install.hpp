#pragma once

// The commands that get this computer ready for local server instances. `download_docker` does
// the whole preparation, one at a time: the virtualisation check, the container desktop's
// installation when it is missing, its start, and the request to restart when the computer
// needs that first. While a preparation is unfinished the marker `runtime-setup-pending` stays
// in the data folder, so that the onboarding page can go on after a restart. `open_docker`
// only starts an installed container desktop and waits for its engine.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::local_stack {

inline constexpr std::string_view kRestartMessage =
    "Restart your computer and reopen Tellune. Setup will continue automatically.";

// The managed state telling whether a preparation runs. It is only ever tried, never waited
// for.
struct PreparationLock {
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
};

// Refused at once with "Preparation is already running." while another preparation runs. The
// restart request is given as the failure text kRestartMessage, with the marker in place.
boost::asio::awaitable<Result<void>> download_docker(framework::App app);

// `ensure_docker_running` on the blocking pool: no lock, no installation, no marker.
boost::asio::awaitable<Result<void>> open_docker(framework::App app);

}  // namespace tellune::local_stack
