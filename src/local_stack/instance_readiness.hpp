#pragma once

// When a local instance that has just been started can be used. The readiness wait asks the
// instance's frontend ("api/public/endpoints" of its loopback address) and its API
// ("http://127.0.0.1:{api_port}/api/v1/health/ready") at the same time, in attempts 2 seconds
// apart, until both answer with a 2xx status; a redirect never counts. The session check then
// asks the frontend once whether it keeps its session cookies under the instance's own id (the
// namespace the desktop override gives it), which keeps the sign-ins of several local instances
// on one computer apart; images too old to honour that are refused.
//
// Both block the calling thread while their requests run on the application's runtime, so they
// are for blocking jobs, never for a task of that runtime. Neither changes the instance.

#include <boost/describe/class.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

inline constexpr char kNotReady[] =
    "Tellune is not ready yet. Choose Retry to continue; your workspace and its keys are kept.";
inline constexpr char kNoSessionSettings[] =
    "The local frontend did not provide instance session settings.";
inline constexpr char kImagesTooOld[] =
    "These Tellune images do not support isolated local instances yet. Update to images "
    "containing desktop multi-instance support, then retry setup.";

// What the session check reads of the frontend's "api/public/endpoints" answer; other keys are
// ignored, null and a missing key both mean absent.
struct SessionAnswer {
  std::optional<std::string> session_cookie_namespace{};
};
BOOST_DESCRIBE_STRUCT(SessionAnswer, (), (session_cookie_namespace))
TELLUNE_JSON_RECORD(SessionAnswer)

struct ReadinessWait {
  // An attempt starts only while less than this has passed since the wait began.
  std::chrono::milliseconds limit = std::chrono::minutes(10);
  std::chrono::milliseconds pause = std::chrono::seconds(2);
};

// Succeeds once both addresses answer 2xx in one attempt (each request bounded by 2 s to
// connect and 3 s in all); kNotReady when the limit has passed. A failed attempt is never
// reported.
Result<void> poll_instance_endpoints(const framework::App& app, const Instance& instance,
                                     ReadinessWait wait = {});

// Succeeds at once, without a request, for "legacy"; otherwise asks the frontend (10 s in all):
// "Cannot verify this local instance: {error}" when the request fails or answers 400 to 599,
// kNoSessionSettings when the body is not a SessionAnswer, kImagesTooOld unless its namespace
// is the instance's id, byte for byte.
Result<void> verify_instance_session(const framework::App& app, const Instance& instance);

// The readiness wait, then the session check.
Result<void> wait_instance_ready(const framework::App& app, const Instance& instance,
                                 ReadinessWait wait = {});

}  // namespace tellune::local_stack
