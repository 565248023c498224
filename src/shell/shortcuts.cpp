#include "src/shell/shortcuts.hpp"

#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdio>

#include "base/text.hpp"
#include "src/app/app_services.hpp"
#include "src/app/navigation.hpp"
#include "src/app/plugins.hpp"
#include "src/app/start_page.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/shell/console_commands.hpp"
#include "src/shell/shell_menu.hpp"

namespace tellune::shell {
namespace {

using settings::Action;

std::map<Action, std::string> registered(const framework::App& app) {
  framework::Managed<Bindings>* bindings = app.try_state<Bindings>();
  if (bindings == nullptr)
    return {};
  auto held = bindings->lock();
  return held ? (*held)->registered : std::map<Action, std::string>{};
}

// A poisoned Bindings is left as it is: nothing in it can be trusted any more.
template <typename Change>
void change_bindings(const framework::App& app, Change change) {
  if (framework::Managed<Bindings>* bindings = app.try_state<Bindings>()) {
    if (auto held = bindings->lock())
      change((*held)->registered);
  }
}

std::shared_ptr<framework::GlobalShortcuts> shortcut_plugin(const framework::App& app,
                                                            std::string& why) {
  framework::Managed<app::Plugins>* plugins = app.try_state<app::Plugins>();
  if (plugins == nullptr) {
    why = "this application has no global shortcuts";
    return nullptr;
  }
  auto held = plugins->lock_ignoring_poison();
  why = held->global_shortcuts_error;
  return held->global_shortcuts;
}

// The name the error lines of a shortcut's action carry.
const char* internal_name(Action action) {
  switch (action) {
    case Action::kOpenConsole:
      return "OpenConsole";
    case Action::kScreenshotChat:
      return "ScreenshotChat";
    case Action::kQuickAsk:
      return "QuickAsk";
    case Action::kDictate:
      return "Dictate";
    case Action::kVoiceCall:
      return "VoiceCall";
  }
  return "";
}

Result<void> refresh_menus(const framework::App& app) {
  const std::optional<ShellMenu> menu = shell_menu(app);
  return menu ? refresh_menu_accelerators(*menu, app) : Result<void>();
}

Result<void> release_shortcut(const framework::App& app, const std::string& text) {
  std::string why;
  const std::shared_ptr<framework::GlobalShortcuts> plugin = shortcut_plugin(app, why);
  if (!plugin)
    return fail(why);
  Result<framework::Accelerator> accelerator = framework::parse_accelerator(text);
  if (!accelerator)
    return fail(accelerator.error());
  return plugin->unregister(*accelerator);
}

Result<void> start_voice_call(const framework::App& app) {
  if (auto navigated = app::navigate_main(app, "/chat"); !navigated)
    return navigated;
  app.emit_to("main", "desktop:start", boost::json::value("call"));
  return {};
}

Result<void> perform(const framework::App& app, Action action, framework::KeyState state) {
  const bool pressed = state == framework::KeyState::kPressed;
  if (action == Action::kDictate) {
    const settings::Settings saved = app::settings_of(app).load_settings().settings;
    return companion::dictate_quick_ask(
        app, saved.server_url, saved.appearance,
        pressed ? companion::Dictation::kStart : companion::Dictation::kStop);
  }
  if (!pressed)
    return {};
  switch (action) {
    case Action::kOpenConsole:
      return app::show_console(app);
    case Action::kScreenshotChat:
      spawn_screenshot_chat(app);
      return {};
    case Action::kQuickAsk: {
      const settings::Settings saved = app::settings_of(app).load_settings().settings;
      return companion::toggle_quick_ask(app, saved.server_url, saved.appearance);
    }
    case Action::kVoiceCall:
      return start_voice_call(app);
    case Action::kDictate:
      break;
  }
  return {};
}

}  // namespace

Result<void> register_shortcut(const framework::App& app, Action action,
                               const std::string& accelerator) {
  Result<framework::Accelerator> parsed = framework::parse_accelerator(accelerator);
  if (!parsed)
    return fail(accelerator + " is not a shortcut: " + parsed.error().message);
  std::string why;
  const std::shared_ptr<framework::GlobalShortcuts> plugin = shortcut_plugin(app, why);
  if (!plugin)
    return fail("Cannot bind " + accelerator + ": " + why);
  // Weak: the plugin belongs to the application, which must not own itself through it. The
  // plugin calls from its own event thread; actions run on the main thread.
  const framework::WeakApp weak = app.weak();
  Result<void> grabbed =
      plugin->register_shortcut(*parsed, [weak, action](framework::KeyState state) {
        if (const std::optional<framework::App> app = weak.lock())
          app->run_on_main([weak, action, state] {
            if (const std::optional<framework::App> app = weak.lock())
              run_shortcut_action(*app, action, state);
          });
      });
  if (!grabbed)
    return fail("Cannot bind " + accelerator + ": " + grabbed.error().message);
  change_bindings(app, [&](auto& in_force) { in_force[action] = accelerator; });
  return {};
}

void register_shortcuts(const framework::App& app, const settings::Shortcuts& shortcuts) {
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<Action>>([&](auto e) {
    if (const std::optional<std::string>& text = settings::binding(shortcuts, e.value)) {
      if (auto registered = register_shortcut(app, e.value, *text); !registered)
        std::fprintf(stderr, "%s\n", registered.error().message.c_str());
    }
  });
  if (auto refreshed = refresh_menus(app); !refreshed)
    std::fprintf(stderr, "shortcut menu: %s\n", refreshed.error().message.c_str());
}

Result<std::optional<std::string>> set_shortcut(const framework::App& app, Action action,
                                                const std::optional<std::string>& accelerator) {
  std::optional<std::string> wanted;
  if (accelerator) {
    if (std::string trimmed(trim_white_space(*accelerator)); !trimmed.empty())
      wanted = std::move(trimmed);
  }
  settings::SettingsStore& store = app::settings_of(app);
  const std::optional<std::string> old =
      settings::binding(store.load_settings().settings.shortcuts, action);
  if (old) {
    if (auto released = release_shortcut(app, *old); !released)
      std::fprintf(stderr, "could not release %s: %s\n", old->c_str(),
                   released.error().message.c_str());
    change_bindings(app, [&](auto& in_force) { in_force.erase(action); });
  }
  if (wanted) {
    if (auto registered = register_shortcut(app, action, *wanted); !registered) {
      if (old) {
        if (auto restored = register_shortcut(app, action, *old); !restored)
          std::fprintf(stderr, "could not put %s back: %s\n", old->c_str(),
                       restored.error().message.c_str());
      }
      if (auto refreshed = refresh_menus(app); !refreshed)
        std::fprintf(stderr, "shortcut menu: %s\n", refreshed.error().message.c_str());
      return fail(registered.error());
    }
  }
  if (auto saved = store.set_shortcut_binding(action, wanted); !saved)
    return fail(saved.error());
  if (auto refreshed = refresh_menus(app); !refreshed)
    return fail(refreshed.error());
  return wanted;
}

void run_shortcut_action(const framework::App& app, Action action, framework::KeyState state) {
  if (auto done = perform(app, action, state); !done)
    std::fprintf(stderr, "%s: %s\n", internal_name(action), done.error().message.c_str());
}

std::vector<BindingRow> binding_rows(const framework::App& app) {
  const settings::Shortcuts saved = app::settings_of(app).load_settings().settings.shortcuts;
  const std::map<Action, std::string> in_force = registered(app);
  std::vector<BindingRow> rows;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<Action>>([&](auto e) {
    BindingRow row{e.value, settings::binding(saved, e.value), std::nullopt};
    const auto found = in_force.find(e.value);
    if (row.accelerator && (found == in_force.end() || found->second != *row.accelerator))
      row.problem = *row.accelerator +
                    " could not be bound - another application holds it. Pick another combination.";
    rows.push_back(std::move(row));
  });
  return rows;
}

}  // namespace tellune::shell
