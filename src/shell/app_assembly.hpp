#pragma once

// The assembly of the application: the framework application with its plugins, managed states
// and IPC handler, in the order the application relies on, without running the setup sequence
// or the event loop. The real program (run) and the tools and tests that need the real
// application on another backend all assemble it here.

#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/dialog.hpp"
#include "framework/menu.hpp"
#include "framework/menu_backend.hpp"
#include "framework/tray.hpp"
#include "platform/credential_store.hpp"
#include "src/app/plugins.hpp"
#include "src/app/upward_hooks.hpp"

namespace tellune::shell {

struct AssembleOptions {
  // The program's arguments after its name; the links among them are this start's deep links.
  std::vector<std::string> args{};
  // The permission sets and identifier (see AppContext).
  framework::AppConfig config{};
  // The async runtime, registered as the state AsyncRuntime. The caller keeps a reference of
  // its own for longer than the application, so that the runtime outlives every state that
  // holds its suspended operations.
  std::shared_ptr<async::Runtime> runtime{};
  // Where the device link keeps its session; the system's credential store when none.
  std::shared_ptr<platform::CredentialStore> credentials{};
  // The native dialogs the application asks the person with (registered as AppDialogs); none
  // leaves every question unanswered.
  std::shared_ptr<framework::DialogBackend> dialogs{};
  // Plugins a tool without a display or a session bus does without.
  app::LeftOutPlugins left_out{};
  // Where menu choices go and the backend that shows the tray and pop-up menus (the GTK
  // menus, or headless ones a test chooses from); registered as AppMenus. Without a backend the
  // menus are kept as headless records nobody sees.
  std::shared_ptr<framework::MenuChoices> menu_choices{};
  std::shared_ptr<framework::TrayBackend> tray_backend{};
  std::shared_ptr<framework::MenuBackend> popup_backend{};
};

// Creates the application on `backend` and registers, in order: the plugins (updater, URL
// opener, deep links, global shortcuts, notifications, dialogs, start at login, window
// state), the IPC command handler, the upward hooks, and the managed states (the async runtime,
// the settings store, the device, those of manage_subsystem_states and the shell's tray, menus
// and shortcuts). Every managed state of the application is registered here and nowhere later.
// Call on the thread that will run the backend's event loop. Fails when a permission set is
// invalid.
Result<framework::App> assemble(std::unique_ptr<framework::Backend> backend,
                                AssembleOptions options);

// Registers, each once, the states that the sign-in, the device link and the subsystems keep
// (grants, calls in flight, the companion windows' records, screen control, local work, the
// browsers, the agent sessions and the local stack), every one starting empty. A tool or
// fixture that assembles fewer states by hand calls it after registering any variant of its
// own, since a second registration of a type keeps the first.
void manage_subsystem_states(const framework::App& app);

// The application's upward hooks, every step filled in: the shell's menus and console handlers,
// and the agent sessions, browsers, screen control and grants of the subsystems. assemble
// registers them; a tool or fixture that assembles fewer states by hand registers them too.
app::UpwardHooks application_hooks();

}  // namespace tellune::shell
