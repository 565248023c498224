#include "src/shell/run.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/async/panic.hpp"
#include "framework/gtk/dialog_gtk.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/menu_gtk.hpp"
#include "platform/process.hpp"
#include "platform/process_unit.hpp"
#include "src/app/app_icon.hpp"
#include "src/app/plugins.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/device/connection.hpp"
#include "src/shell/app_assembly.hpp"
#include "src/shell/app_context.hpp"
#include "src/shell/second_instance.hpp"
#include "src/shell/setup.hpp"

namespace tellune::shell {
namespace {

// How long a quit waits for the local browsers to shut down: a browser that ignores its
// closing message takes a few seconds before it is killed.
constexpr std::chrono::seconds kBrowserShutdownLimit(20);

[[noreturn]] void end(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// A request to end from outside (the session ending, a terminal, `kill`) quits as the tray's
// quit item does.
void quit_on_signals(const framework::App& app) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        [](gpointer data) -> gboolean {
          if (auto app = static_cast<framework::WeakApp*>(data)->lock())
            app->exit(0);
          return G_SOURCE_CONTINUE;
        },
        new framework::WeakApp(app.weak()),
        [](gpointer data) { delete static_cast<framework::WeakApp*>(data); });
  }
}

std::string working_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

}  // namespace

void run(std::span<char*> argv) {
  platform::ignore_broken_pipes();
  std::vector<std::string> args;
  for (std::size_t i = 1; i < argv.size(); ++i)
    args.emplace_back(argv[i]);

  AppContext context = build_context_on_thread();

  auto starts = std::make_shared<SecondStarts>();
  auto guard = framework::SingleInstance::acquire(
      context.config.identifier, framework::SecondStart{args, working_folder()},
      [starts](framework::SecondStart start) { starts->heard(std::move(start)); });
  if (guard && std::holds_alternative<framework::HandedOver>(*guard))
    end(0);
  if (!guard)
    std::fprintf(stderr, "single instance: %s\n", guard.error().message.c_str());
  // Before any run: it also ends what the runs of a copy that crashed left behind.
  platform::watch_runs();

  auto backend = framework::gtk::GtkBackend::create({std::move(context.pages),
                                                     std::move(context.content_security_policy),
                                                     app::app_icon(app::kWindowIconLargest)});
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().message.c_str());
    end(1);
  }
  // Held here as well, so that the runtime outlives the states that use it.
  auto runtime = std::make_shared<async::Runtime>();
  auto choices = std::make_shared<framework::MenuChoices>();
  auto menus =
      std::make_shared<framework::gtk::GtkMenus>(choices, framework::gtk::find_window_widget);
  auto app =
      assemble(std::move(*backend), {.args = args,
                                     .config = std::move(context.config),
                                     .runtime = runtime,
                                     .dialogs = std::make_shared<framework::gtk::GtkDialogs>(),
                                     .menu_choices = choices,
                                     .tray_backend = menus,
                                     .popup_backend = menus});
  if (!app)
    async::panic("failed to build the application: " + app.error().message);
  quit_on_signals(*app);
  if (auto set_up = setup_shell(*app, args); !set_up)
    async::panic("error while running the application: " + set_up.error().message);
  // Only now: a copy started at the same moment as this one would otherwise make the console
  // window before the setup does, and the setup's own window would then fail.
  starts->attach(*app);
  const int code = app->run();
  // Before the runtime stops, which the browsers' shutdown runs on: a browse still open takes
  // its temporary profile with it.
  browsers::close_local_browsers_before_exit(*app, kBrowserShutdownLimit);
  app::save_window_states(*app);
  // A renewed pair the keyring could not take yet is the only one the server would still take.
  device::store_carried_session_at_exit(*app);
  // The process ends without unwinding (a thread may be stuck), so what would go with the
  // owners goes here: every run this process started, the tray's pictures and the
  // single-instance files.
  platform::end_all_runs();
  menus->remove_icon_folders();
  if (guard) {
    if (auto* held = std::get_if<std::unique_ptr<framework::SingleInstance>>(&*guard))
      (*held)->remove_files();
  }
  end(code);
}

}  // namespace tellune::shell
