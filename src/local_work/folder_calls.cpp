#include "src/local_work/folder_calls.hpp"

#include <utility>
#include <variant>

#include "src/app/blocking_job.hpp"
#include "src/local_work/command_runs.hpp"
#include "src/local_work/file_operations.hpp"
#include "src/local_work/folder_grants.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/request_policy.hpp"
#include "src/local_work/routine_checks.hpp"
#include "src/screen/computer_access.hpp"

namespace tellune::local_work {
namespace {

namespace asio = boost::asio;

using Outcome = Result<boost::json::value>;

// One folder call as its steps see it.
struct FolderCall {
  framework::App app;
  std::string op;
  boost::json::object args;
};

// A call under a whole-computer consent: the consent must cover the call's agent,
// conversation, server and folder before anything on the computer is touched. A file call then
// works from the volume root with its path made absolute; a command runs in the call's root
// without asking the person again.
asio::awaitable<Outcome> serve_whole_computer_call(FolderCall& call, const std::string& root,
                                                   Mode mode) {
  Result<void> allowed =
      co_await app::run_blocking_check(call.app, call.args, screen::check_computer_grant);
  if (!allowed)
    co_return fail(ErrorKind::kDenied, std::move(allowed.error().message));
  if (call.op == "shell.run")
    co_return co_await run_shell_command(call.app, root, mode, true, std::move(call.args));
  Result<WholeComputerCall> whole = whole_computer_call(root, std::move(call.args));
  if (!whole)
    co_return std::unexpected(whole.error());
  co_return co_await spawn_fs_task(call.app, call.op, std::move(whole->folder),
                                   std::move(whole->args), mode);
}

// A command or a file operation in a folder a grant names, asking the person where a command
// needs it.
asio::awaitable<Outcome> work_in_granted_folder(FolderCall& call, std::string folder, Mode mode) {
  if (call.op == "shell.run") {
    co_return co_await run_shell_command(call.app, std::move(folder), mode, false,
                                         std::move(call.args));
  }
  co_return co_await spawn_fs_task(call.app, call.op, std::move(folder), std::move(call.args),
                                   mode);
}

// A call in a folder the person granted: exactly that folder, with at least the call's mode.
asio::awaitable<Outcome> serve_granted_folder_call(FolderCall& call, const std::string& root,
                                                   Mode mode) {
  auto find = [root, mode](const framework::App& app, const boost::json::object&) {
    return find_folder_grant(app, root, mode);
  };
  Result<std::string> folder =
      co_await app::run_blocking_check(call.app, call.args, std::move(find));
  if (!folder)
    co_return std::unexpected(folder.error());
  co_return co_await work_in_granted_folder(call, std::move(*folder), mode);
}

// A routine works in the mode its permission to write names, never under a whole-computer
// consent.
bool routine_may_use(const FolderCall& call, const RoutineContext& routine, Mode mode) {
  const Mode allowed = routine.operations.write ? Mode::kWorkspaceWrite : Mode::kReadOnly;
  return mode == allowed && !call.args.contains("computer_grant");
}

// A routine's call: only in the folder its grant allows, for the operations it allows.
asio::awaitable<Outcome> serve_routine_call(FolderCall& call, const RoutineContext& routine,
                                            const std::string& root, Mode mode) {
  if (!routine_may_use(call, routine, mode)) {
    co_return fail(ErrorKind::kDenied,
                   "Routine access cannot use full-computer or a different folder mode");
  }
  auto authorize = [routine, root, op = call.op](const framework::App& app,
                                                 const boost::json::object&) {
    return authorize_routine_operation(app, routine, root, op);
  };
  Result<std::string> folder =
      co_await app::run_blocking_check(call.app, call.args, std::move(authorize));
  if (!folder)
    co_return fail(ErrorKind::kDenied, std::move(folder.error().message));
  co_return co_await work_in_granted_folder(call, std::move(*folder), mode);
}

}  // namespace

asio::awaitable<Outcome> serve_folder_call(framework::App app, std::string op,
                                           boost::json::object args) {
  FolderCall call{std::move(app), std::move(op), std::move(args)};
  const Result<std::string> root = required_string_arg(call.args, "root");
  if (!root)
    co_return std::unexpected(root.error());
  const boost::json::value* mode_value = call.args.if_contains("mode");
  const Result<Mode> mode = read_access_mode(mode_value ? *mode_value : boost::json::value());
  if (!mode)
    co_return fail(ErrorKind::kDenied, "No mode was named.");
  const Result<WorkContext> context = require_work_context(call.args);
  if (!context)
    co_return std::unexpected(context.error());
  if (const auto* routine = std::get_if<RoutineContext>(&*context))
    co_return co_await serve_routine_call(call, *routine, *root, *mode);
  if (call.args.contains("computer_grant"))
    co_return co_await serve_whole_computer_call(call, *root, *mode);
  co_return co_await serve_granted_folder_call(call, *root, *mode);
}

}  // namespace tellune::local_work
