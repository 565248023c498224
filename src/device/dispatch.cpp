#include "src/device/dispatch.hpp"

#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "src/agents/agent_session.hpp"
#include "src/app/blocking_job.hpp"
#include "src/app/call_refusal.hpp"
#include "src/app/tray_texts.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/local_work/folder_calls.hpp"
#include "src/local_work/instruction_files.hpp"
#include "src/local_work/local_skills.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/service_proxy.hpp"
#include "src/screen/screen_control.hpp"
#include "tellune/build_config.hpp"

namespace tellune::device {
namespace {

namespace asio = boost::asio;

std::shared_ptr<CallsInFlight::Count> calls_in_flight(const framework::App& app) {
  return app.state<CallsInFlight>().lock_ignoring_poison()->count;
}

// Held by a running call: the tooltip turns busy on the step from no call to one and idle on
// the step back to none, also when the call is aborted or fails unexpectedly.
class BusyGuard {
 public:
  explicit BusyGuard(framework::App app) : app_(std::move(app)), count_(calls_in_flight(app_)) {
    if (count_->calls.fetch_add(1) == 0)
      show_count();
  }
  ~BusyGuard() {
    if (count_->calls.fetch_sub(1) == 1)
      show_count();
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  // Reads the count under the tooltip lock instead of trusting the step that led here: a call
  // starting while the last one ends must not leave the idle text behind.
  void show_count() {
    std::lock_guard lock(count_->tooltip);
    app::set_tray_busy(app_, count_->calls.load() > 0);
  }

  framework::App app_;
  std::shared_ptr<CallsInFlight::Count> count_;
};

// One call as a route sees it.
struct Call {
  framework::App app;
  std::string op;
  boost::json::object args;
};

using Serve = asio::awaitable<CallOutcome> (*)(Call&);

// A handler that answers bare refusal texts: whatever it failed with goes out as "denied".
CallOutcome as_refusal(CallOutcome outcome) {
  if (!outcome)
    outcome.error().kind = ErrorKind::kDenied;
  return outcome;
}

// A check that reads the arguments only.
template <auto kCheck>
Result<boost::json::value> on_args(const framework::App&, const boost::json::object& args) {
  return kCheck(args);
}

asio::awaitable<CallOutcome> serve_routine_check(Call& call) {
  co_return as_refusal(
      co_await app::run_blocking_check(call.app, call.args, local_work::check_routine_request));
}

asio::awaitable<CallOutcome> serve_browser(Call& call) {
  co_return as_refusal(co_await browsers::handle_browser_action(call.app, call.op, call.args));
}

asio::awaitable<CallOutcome> serve_service(Call& call) {
  co_return as_refusal(co_await local_work::proxy_local_service(call.app, call.op, call.args));
}

asio::awaitable<CallOutcome> serve_local(Call& call) {
  if (call.op == "local.skills") {
    co_return co_await app::run_blocking_check(call.app, call.args,
                                               on_args<local_work::list_skills_for_agent>);
  }
  if (call.op == "local.skill.read") {
    co_return co_await app::run_blocking_check(call.app, call.args,
                                               on_args<local_work::read_skill_file>);
  }
  if (call.op == "local.instructions") {
    co_return co_await app::run_blocking_check(call.app, call.args,
                                               local_work::read_local_instructions);
  }
  co_return fail(ErrorKind::kDenied, "This app does not do " + call.op + ".");
}

asio::awaitable<CallOutcome> serve_agent(Call& call) {
  co_return co_await agents::handle_agent_action(call.app, call.op, call.args);
}

asio::awaitable<CallOutcome> serve_screen(Call& call) {
  co_return co_await screen::handle_screen_call(call.app, call.op, call.args);
}

asio::awaitable<CallOutcome> serve_folder(Call& call) {
  co_return co_await local_work::serve_folder_call(call.app, call.op, std::move(call.args));
}

asio::awaitable<CallOutcome> serve_system_info(Call&) {
  co_return system_info();
}

enum class Match { kExact, kPrefix };

struct Route {
  Match match;
  std::string_view text;
  Serve serve;
};

constexpr std::array kRoutes{
    Route{Match::kExact, "routine.check", serve_routine_check},
    Route{Match::kPrefix, "browser.", serve_browser},
    Route{Match::kPrefix, "service.", serve_service},
    Route{Match::kPrefix, "local.", serve_local},
    Route{Match::kPrefix, "agent.", serve_agent},
    Route{Match::kPrefix, "screen.", serve_screen},
    Route{Match::kPrefix, "fs.", serve_folder},
    Route{Match::kExact, "system.info", serve_system_info},
    Route{Match::kExact, "shell.run", serve_folder},
};

bool matches(const Route& route, std::string_view op) {
  return route.match == Match::kExact ? op == route.text : op.starts_with(route.text);
}

}  // namespace

boost::json::object system_info() {
  return boost::json::object{{"platform", build::kPlatform}, {"version", build::kVersion}};
}

asio::awaitable<CallOutcome> dispatch_device_request(framework::App app, std::string op,
                                                     boost::json::object args) {
  Call call{std::move(app), std::move(op), std::move(args)};
  for (const Route& route : kRoutes) {
    if (matches(route, call.op))
      co_return co_await route.serve(call);
  }
  co_return std::unexpected(app::not_supported_yet(call.op));
}

asio::awaitable<void> run_device_call(framework::App app, std::string id, std::string op,
                                      boost::json::object args, ResultSender sender) {
  BusyGuard busy(app);
  CallOutcome outcome = co_await dispatch_device_request(app, std::move(op), std::move(args));
  // An operation that ignores cancellation may still finish after the call was aborted; its
  // outcome is dropped like that of any aborted call.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return;
  sender(build_result_frame(std::move(id), std::move(outcome)));
}

}  // namespace tellune::device
