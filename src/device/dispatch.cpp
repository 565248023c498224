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
#include "src/app/call_refusal.hpp"
#include "src/app/tray_texts.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/local_work/blocking_job.hpp"
#include "src/local_work/command_runs.hpp"
#include "src/local_work/file_operations.hpp"
#include "src/local_work/instruction_files.hpp"
#include "src/local_work/local_skills.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/request_policy.hpp"
#include "src/local_work/routine_checks.hpp"
#include "src/local_work/service_proxy.hpp"
#include "src/screen/computer_access.hpp"
#include "src/screen/screen_control.hpp"
#include "tellune/build_config.hpp"

namespace tellune::device {
namespace {

namespace asio = boost::asio;

// The count of server calls in flight for the whole application, registered on first use.
struct CallsInFlight {
  struct Count {
    std::atomic<unsigned> calls{0};
    // Orders tooltip updates, so that the last one always shows the count as it stands.
    std::mutex tooltip;
  };
  std::shared_ptr<Count> count = std::make_shared<Count>();
};

std::shared_ptr<CallsInFlight::Count> calls_in_flight(const framework::App& app) {
  if (framework::Managed<CallsInFlight>* known = app.try_state<CallsInFlight>())
    return known->lock_ignoring_poison()->count;
  app.manage(CallsInFlight{});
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
  std::string id;
  boost::json::object args;
};

using Serve = asio::awaitable<CallOutcome> (*)(Call&);

// A handler that answers bare refusal texts: whatever it failed with goes out as "denied".
CallOutcome as_refusal(CallOutcome outcome) {
  if (!outcome)
    outcome.error().kind = ErrorKind::kDenied;
  return outcome;
}

// Runs `check(app, args)`, a synchronous step that reads files (settings, grants, skills), on
// the blocking pool: the link's calls share one thread, which must never wait on a disk. The
// job holds the arguments while it runs, since a cancelled call stops waiting at once; they
// come back to the call afterwards.
template <typename Check>
asio::awaitable<std::invoke_result_t<Check&, const framework::App&, const boost::json::object&>>
off_link(Call& call, Check check) {
  auto args = std::make_shared<boost::json::object>(std::move(call.args));
  auto job = [app = call.app, args, check = std::move(check)] { return check(app, *args); };
  auto outcome = co_await local_work::run_blocking_job(call.app, std::move(job));
  call.args = std::move(*args);
  co_return outcome;
}

// A check that reads the arguments only.
template <auto kCheck>
Result<boost::json::value> on_args(const framework::App&, const boost::json::object& args) {
  return kCheck(args);
}

asio::awaitable<CallOutcome> serve_routine_check(Call& call) {
  co_return as_refusal(co_await off_link(call, local_work::check_routine_request));
}

asio::awaitable<CallOutcome> serve_browser(Call& call) {
  co_return as_refusal(co_await browsers::handle_browser_action(call.app, call.op, call.args));
}

asio::awaitable<CallOutcome> serve_service(Call& call) {
  co_return as_refusal(co_await local_work::proxy_local_service(call.app, call.op, call.args));
}

asio::awaitable<CallOutcome> serve_local(Call& call) {
  if (call.op == "local.skills")
    co_return co_await off_link(call, on_args<local_work::list_skills_for_agent>);
  if (call.op == "local.skill.read")
    co_return co_await off_link(call, on_args<local_work::read_skill_file>);
  if (call.op == "local.instructions")
    co_return co_await off_link(call, local_work::read_local_instructions);
  co_return fail(ErrorKind::kDenied, "This app does not do " + call.op + ".");
}

asio::awaitable<CallOutcome> serve_agent(Call& call) {
  co_return co_await agents::handle_agent_action(call.app, call.op, call.args);
}

asio::awaitable<CallOutcome> serve_screen(Call& call) {
  co_return co_await screen::handle_screen_call(call.app, call.op, call.args);
}

// The order of access modes, for comparing a routine's mode with its write permission.
int mode_rank(local_work::Mode mode) {
  return static_cast<int>(mode);
}

// A call under a whole-computer consent: the consent must cover the call's agent,
// conversation, server and folder before anything on the computer is touched. A file call then
// works from the volume root with its path made absolute; a command runs in the call's root
// without asking the person again.
asio::awaitable<CallOutcome> serve_whole_computer_call(Call& call, const std::string& root,
                                                       local_work::Mode mode) {
  if (Result<void> allowed = co_await off_link(call, screen::check_computer_grant); !allowed)
    co_return fail(ErrorKind::kDenied, std::move(allowed.error().message));
  if (call.op == "shell.run") {
    co_return co_await local_work::run_shell_command(call.app, root, mode, true,
                                                     std::move(call.args));
  }
  Result<local_work::WholeComputerCall> whole =
      local_work::whole_computer_call(root, std::move(call.args));
  if (!whole)
    co_return std::unexpected(whole.error());
  co_return co_await local_work::spawn_fs_task(call.app, call.op, std::move(whole->folder),
                                               std::move(whole->args), mode);
}

// A command or a file operation in a folder a grant names, asking the person where a command
// needs it.
asio::awaitable<CallOutcome> work_in_granted_folder(Call& call, std::string folder,
                                                    local_work::Mode mode) {
  if (call.op == "shell.run") {
    co_return co_await local_work::run_shell_command(call.app, std::move(folder), mode, false,
                                                     std::move(call.args));
  }
  co_return co_await local_work::spawn_fs_task(call.app, call.op, std::move(folder),
                                               std::move(call.args), mode);
}

// A call in a folder the person granted: exactly that folder, with at least the call's mode.
asio::awaitable<CallOutcome> serve_granted_folder_call(Call& call, const std::string& root,
                                                       local_work::Mode mode) {
  auto find = [root, mode](const framework::App& app, const boost::json::object&) {
    return local_work::find_folder_grant(app, root, mode);
  };
  Result<std::string> folder = co_await off_link(call, std::move(find));
  if (!folder)
    co_return std::unexpected(folder.error());
  co_return co_await work_in_granted_folder(call, std::move(*folder), mode);
}

// A routine's call: only in the folder its grant allows, for the operations it allows.
asio::awaitable<CallOutcome> serve_routine_call(Call& call,
                                                const local_work::RoutineContext& routine,
                                                const std::string& root, local_work::Mode mode) {
  auto authorize = [routine, root, op = call.op](const framework::App& app,
                                                 const boost::json::object&) {
    return local_work::authorize_routine_operation(app, routine, root, op);
  };
  Result<std::string> folder = co_await off_link(call, std::move(authorize));
  if (!folder)
    co_return fail(ErrorKind::kDenied, std::move(folder.error().message));
  co_return co_await work_in_granted_folder(call, std::move(*folder), mode);
}

// File operations and commands: the folder root, the mode and the work context are read here;
// an interactive call then works under a whole-computer consent or a folder grant, and a
// routine only in the mode its permission to write allows, under its routine grant.
asio::awaitable<CallOutcome> serve_folder_call(Call& call) {
  const Result<std::string> root = local_work::required_string_arg(call.args, "root");
  if (!root)
    co_return std::unexpected(root.error());
  const boost::json::value* mode_value = call.args.if_contains("mode");
  const Result<local_work::Mode> mode =
      local_work::read_access_mode(mode_value ? *mode_value : boost::json::value());
  if (!mode)
    co_return fail(ErrorKind::kDenied, "No mode was named.");
  const Result<local_work::WorkContext> context = local_work::require_work_context(call.args);
  if (!context)
    co_return std::unexpected(context.error());
  if (const auto* routine = std::get_if<local_work::RoutineContext>(&*context)) {
    const int allowed_rank = routine->operations.write ? 1 : 0;
    if (call.args.contains("computer_grant") || mode_rank(*mode) != allowed_rank) {
      co_return fail(ErrorKind::kDenied,
                     "Routine access cannot use full-computer or a different folder mode");
    }
    co_return co_await serve_routine_call(call, *routine, *root, *mode);
  }
  if (call.args.contains("computer_grant"))
    co_return co_await serve_whole_computer_call(call, *root, *mode);
  co_return co_await serve_granted_folder_call(call, *root, *mode);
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
    Route{Match::kPrefix, "fs.", serve_folder_call},
    Route{Match::kExact, "system.info", serve_system_info},
    Route{Match::kExact, "shell.run", serve_folder_call},
};

bool matches(const Route& route, std::string_view op) {
  return route.match == Match::kExact ? op == route.text : op.starts_with(route.text);
}

}  // namespace

boost::json::object system_info() {
  return boost::json::object{{"platform", build::kPlatform}, {"version", build::kVersion}};
}

asio::awaitable<CallOutcome> dispatch_device_request(framework::App app, std::string op,
                                                     std::string id, boost::json::object args) {
  Call call{std::move(app), std::move(op), std::move(id), std::move(args)};
  for (const Route& route : kRoutes) {
    if (matches(route, call.op))
      co_return co_await route.serve(call);
  }
  co_return std::unexpected(app::not_supported_yet(call.op));
}

asio::awaitable<void> run_device_call(framework::App app, std::string id, std::string op,
                                      boost::json::object args, ResultSender sender) {
  BusyGuard busy(app);
  CallOutcome outcome = co_await dispatch_device_request(app, std::move(op), id, std::move(args));
  // An operation that ignores cancellation may still finish after the call was aborted; its
  // outcome is dropped like that of any aborted call.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return;
  sender(build_result_frame(std::move(id), std::move(outcome)));
}

}  // namespace tellune::device
