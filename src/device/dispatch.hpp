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
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "src/device/frames.hpp"

namespace tellune::device {

// Managed state, registered on first use: the server calls in flight for the whole application
// and what the tray tooltip shows of them. The tooltip turns busy when the first call starts
// while none runs, and idle once none has run for `idle_settle` after the last one ended: a
// burst of calls, each over before the next one starts, then changes it once at its start and
// once after its end instead of twice per call (each change is a main-loop task and an update
// of the tray indicator). A test that needs another settle time registers its own first.
struct CallsInFlight {
  static constexpr std::chrono::milliseconds kIdleSettle{200};
  std::chrono::milliseconds idle_settle = kIdleSettle;

  struct Count {
    std::atomic<unsigned> calls{0};
    // Orders tooltip changes and guards the two flags below.
    std::mutex tooltip;
    // The tooltip shows the busy text.
    bool shown_busy = false;
    // A check that turns the tooltip idle waits for the settle time to pass.
    bool idle_check_pending = false;
  };
  std::shared_ptr<Count> count = std::make_shared<Count>();
};

// Puts a finished call's result frame on the link's outgoing queue without waiting; false
// when the link's run has ended and the queue is closed (the frame is then dropped).
using ResultSender = std::function<bool(DeviceFrame)>;

// The task of one `call` frame: counts itself in flight for the tray tooltip, dispatches, and sends
// the result frame. An aborted task (cancellation through its slot) stops at its current wait
// and sends nothing; the busy count is released either way.
boost::asio::awaitable<void> run_device_call(framework::App app, std::string id, std::string op,
                                             boost::json::object args, ResultSender sender);

// The outcome of the operation `op` of call `id`.
boost::asio::awaitable<CallOutcome> dispatch_device_request(framework::App app, std::string op,
                                                            std::string id,
                                                            boost::json::object args);

// What "system.info" answers: this build's platform word and version.
boost::json::object system_info();

}  // namespace tellune::device
