#pragma once

// Running one server call: routing its operation to the subsystem that serves it, and handing
// exactly one result frame back to the link. While any call runs, the tray tooltip says that
// an agent is working on this computer.
//
// Routes, tested in this order (the first match wins; prefixes are byte-wise):
//   "routine.check"            local work's routine check
//   "browser." …               the browsers
//   "service." …               local work's approved local services
//   "local." …                 skills and instruction files
//   "agent." …                 the local coding-agent sessions
//   "screen." …                screen capture and actions
//   "fs." …, "shell.run"       local work in a granted folder
//   "system.info"              answered here: {"platform","version"}
//   anything else              "This computer's app does not do {op} yet. Update Tellune."
// The refusals of the routine check, the browsers and the local services always go out as
// "denied"; every other error keeps its kind ("denied" when it has none).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "src/device/frames.hpp"

namespace tellune::device {

// The managed state counting the server calls in flight for the whole application.
struct CallsInFlight {
  struct Count {
    std::atomic<unsigned> calls{0};
    // Orders tooltip updates, so that the last one always shows the count as it stands.
    std::mutex tooltip;
  };
  std::shared_ptr<Count> count = std::make_shared<Count>();
};

// Puts a finished call's result frame on the link's outgoing queue without waiting; false
// when the link's run has ended and the queue is closed (the frame is then dropped).
using ResultSender = std::function<bool(DeviceFrame)>;

// The task of one `call` frame: counts itself busy for the tray tooltip, dispatches, and sends
// the result frame. An aborted task (cancellation through its slot) stops at its current wait
// and sends nothing; the busy count is released either way.
boost::asio::awaitable<void> run_device_call(framework::App app, std::string id, std::string op,
                                             boost::json::object args, ResultSender sender);

// The outcome of the operation `op` with `args`.
boost::asio::awaitable<CallOutcome> dispatch_device_request(framework::App app, std::string op,
                                                            boost::json::object args);

// What "system.info" answers: this build's platform word and version.
boost::json::object system_info();

}  // namespace tellune::device
