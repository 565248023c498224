// tellune-dev ipc COMMAND ARGS_JSON [--window LABEL] [--origin URL] [--answer BUTTON]...
// [--timeout SECONDS]: one IPC call through the real dispatcher, argument readers and
// permission checks, made by the page of a headless window.
//   --window   the calling window's label (default "main")
//   --origin   the address of the calling page (default the local start page)
//   --answer   the button the person chooses in the next dialog the call shows, in order; a
//              dialog with no answer left is closed without a choice
//   --timeout  how long the call may take before the tool gives up on it and ends (default 10;
//              set-up, updates and status checks can run for minutes)
// The application is assembled as at start-up (less the plugins that need a display or a
// session bus), with its dialogs and the console grant for the saved server. Each event the call
// emits is printed first as "EVENT <label> <name> <json>", then each dialog it showed as "DIALOG
// <json>"; the last line is {"ok":true,"value":...} or {"ok":false,"error":"..."}, and the exit
// code is 0 or 1 accordingly.

#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json/codec.hpp"
#include "framework/app.hpp"
#include "framework/app_pages.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_grant.hpp"
#include "src/app/link_state.hpp"
#include "src/settings/settings_store.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/headless_app.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {
namespace {

constexpr std::string_view kIpcUsage =
    "ipc COMMAND ARGS_JSON [--window LABEL] [--origin URL] [--answer BUTTON]... "
    "[--timeout SECONDS]";

struct IpcCall {
  std::string command;
  std::string args;
  std::string window = "main";
  std::optional<std::string> origin;
  std::vector<std::string> answers;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// A whole number of seconds, at least one.
std::optional<std::chrono::milliseconds> parse_timeout(std::string_view text) {
  long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 ||
      seconds > 24 * 60 * 60)
    return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::optional<IpcCall> parse(Args args) {
  if (args.size() < 2)
    return std::nullopt;
  IpcCall call;
  call.command = args[0];
  call.args = args[1];
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size())
      return std::nullopt;
    if (args[i] == "--window")
      call.window = args[i + 1];
    else if (args[i] == "--origin")
      call.origin = std::string(args[i + 1]);
    else if (args[i] == "--answer")
      call.answers.emplace_back(args[i + 1]);
    else if (args[i] != "--timeout")
      return std::nullopt;
    else if (auto timeout = parse_timeout(args[i + 1]))
      call.timeout = *timeout;
    else
      return std::nullopt;
  }
  return call;
}

int fail_setup(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// The application as start-up assembles it, with the console grant for the saved server.
Result<framework::App> build_app(std::unique_ptr<framework::headless::HeadlessBackend> backend,
                                 const std::shared_ptr<async::Runtime>& runtime,
                                 std::shared_ptr<framework::HeadlessDialogs> dialogs) {
  auto app = assemble_headless(std::move(backend), runtime, std::move(dialogs));
  if (!app)
    return app;
  const settings::Settings saved = app::settings_of(*app).load_settings().settings;
  if (saved.server_url) {
    if (auto granted = app::grant_console(*app, *saved.server_url); !granted)
      return fail(granted.error());
  }
  return app;
}

int run(const IpcCall& call) {
  const Result<boost::json::value> args = json::read<boost::json::value>(call.args);
  if (!args)
    return fail_setup("ARGS_JSON: " + args.error().message);
  auto backend = std::make_unique<framework::headless::HeadlessBackend>();
  framework::headless::HeadlessBackend& headless = *backend;
  auto runtime = std::make_shared<async::Runtime>();
  auto dialogs = std::make_shared<framework::HeadlessDialogs>();
  for (const std::string& answer : call.answers)
    dialogs->script(answer);
  auto built = build_app(std::move(backend), runtime, dialogs);
  if (!built)
    return fail_setup(built.error().message);
  std::optional<framework::App> app = std::move(*built);

  framework::WindowOptions options;
  options.webview.label = call.window;
  options.webview.url = call.origin.value_or(framework::app_page_url("index.html"));
  if (auto window = app->create_window(std::move(options)); !window)
    return fail_setup(window.error().message);
  const Result<boost::json::value> reply =
      headless.invoke(call.window, call.command, *args, call.timeout);

  for (const auto& event : headless.events()) {
    std::printf("EVENT %s %s %s\n", event.label.c_str(), event.event.c_str(),
                boost::json::serialize(event.payload).c_str());
  }
  for (const auto& dialog : dialogs->records())
    std::printf("DIALOG %s\n", dialog.to_json().c_str());
  const std::string last = reply ? framework::reply_value_text(*reply)
                                 : framework::reply_error_text(reply.error().message);
  std::printf("%s\n", last.c_str());
  std::fflush(stdout);
  // A call given up on may wait on what no one answers any more (a dialog, a peer): the tool
  // ends without it, as the person who stopped waiting would.
  if (!reply && reply.error().kind == ErrorKind::kTimeout) {
    std::fflush(stderr);
    std::_Exit(1);
  }
  // A link the call started holds the application until it ends.
  app::stop_current_link(*app);
  app::release_application(app, runtime);
  return reply ? 0 : 1;
}

}  // namespace

int run_ipc(Args args) {
  const std::optional<IpcCall> call = parse(args);
  if (!call)
    return print_usage(kIpcUsage);
  return run(*call);
}

}  // namespace tellune::dev
