#include "src/app/plugins.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdio>
#include <future>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/file_io.hpp"
#include "src/app/app_services.hpp"
#include "tellune/build_config.hpp"

namespace tellune::app {
namespace {

namespace json = boost::json;

constexpr std::uint32_t kKeptWindowStates =
    framework::kWindowSize | framework::kWindowPosition | framework::kWindowMaximized |
    framework::kWindowDecorations | framework::kWindowFullscreen;

std::filesystem::path own_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("tellune") : path;
}

std::vector<std::string> links_of(std::string_view payload) {
  std::vector<std::string> links;
  std::error_code error;
  const json::value parsed = json::parse(payload, error);
  if (error || !parsed.is_array())
    return links;
  for (const json::value& link : parsed.get_array()) {
    if (link.is_string())
      links.emplace_back(link.get_string());
  }
  return links;
}

std::shared_ptr<framework::WindowStates> load_window_states(const framework::App& app) {
  framework::WindowStateOptions options{{"blobby", "quick-ask"}, kKeptWindowStates};
  auto folder = app.config_dir();
  if (!folder)
    return std::make_shared<framework::WindowStates>(std::filesystem::path(), options);
  auto loaded = framework::WindowStates::load(*folder, options);
  if (!loaded) {
    // The damaged file is kept for the person, never written over: set aside, or, where it
    // cannot be, left in place with the states kept in memory only.
    const std::filesystem::path file = *folder / framework::kWindowStateFileName;
    std::filesystem::path aside = file;
    aside += ".invalid";
    const auto moved = platform::set_aside(file, aside);
    const std::string outcome =
        moved ? "It was set aside as " + moved->string() + "."
              : "It could not be set aside: " + platform::system_message(moved.error()) + ".";
    std::fprintf(stderr, "window state: %s %s\n", loaded.error().message.c_str(), outcome.c_str());
    return std::make_shared<framework::WindowStates>(moved ? *folder : std::filesystem::path(),
                                                     options);
  }
  return std::make_shared<framework::WindowStates>(std::move(*loaded));
}

}  // namespace

void DeepLinkListeners::add(DeepLinkListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void DeepLinkListeners::raise(const std::vector<std::string>& links) const {
  std::vector<DeepLinkListener> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners)
    listener(links);
}

void register_plugins(const framework::App& app, std::span<const std::string> start_args,
                      LeftOutPlugins left_out) {
  constexpr std::string_view kLeftOut = "This run leaves the plugin out.";
  Plugins plugins;
  plugins.updater = std::make_shared<framework::Updater>(
      framework::UpdaterConfig{{build::kUpdateEndpoint}, /*pubkey=*/""});
  // The URL opener and the dialogs need no state of their own: open_url and the backend's
  // dialogs serve every caller.
  plugins.deep_link_listeners = std::make_shared<DeepLinkListeners>();
  plugins.deep_links = std::make_shared<framework::DeepLinks>(
      start_args, [listeners = plugins.deep_link_listeners](std::string_view, std::string payload) {
        listeners->raise(links_of(payload));
      });
  if (left_out.global_shortcuts)
    plugins.global_shortcuts_error = kLeftOut;
  else if (auto shortcuts = framework::GlobalShortcuts::open(); shortcuts)
    plugins.global_shortcuts = std::move(*shortcuts);
  else
    plugins.global_shortcuts_error = shortcuts.error().message;
  if (left_out.notifications)
    plugins.notifications_error = kLeftOut;
  else if (auto notifications = framework::Notifications::open("Tellune"); notifications)
    plugins.notifications = std::move(*notifications);
  else
    plugins.notifications_error = notifications.error().message;
  plugins.autostart = std::make_shared<framework::Autostart>(own_program());
  plugins.window_states = load_window_states(app);
  app.manage(std::move(plugins));
}

const Plugins& plugins_of(const framework::App& app) {
  return *app.state<Plugins>().lock_ignoring_poison();
}

void listen_deep_links(const framework::App& app, DeepLinkListener listener) {
  plugins_of(app).deep_link_listeners->add(std::move(listener));
}

framework::WindowOptions with_saved_window_state(const framework::App& app,
                                                 framework::WindowOptions options) {
  const framework::WindowRestore saved =
      plugins_of(app).window_states->restore(options.webview.label);
  if (saved.size)
    options.inner_size = framework::LogicalSize{static_cast<double>(saved.size->first),
                                                static_cast<double>(saved.size->second)};
  if (saved.position) {
    options.position = framework::LogicalPosition{static_cast<double>(saved.position->first),
                                                  static_cast<double>(saved.position->second)};
    options.center = false;
  }
  if (saved.maximized)
    options.maximized = *saved.maximized;
  if (saved.fullscreen)
    options.fullscreen = *saved.fullscreen;
  if (saved.decorated)
    options.decorations = *saved.decorated;
  return options;
}

namespace {

void write_window_states(const framework::WindowStates& states) {
  if (states.empty())
    return;
  if (auto written = states.save(); !written)
    std::fprintf(stderr, "window state: %s\n", written.error().message.c_str());
}

// The window loop never waits on the file's flushes: while the application runs, a copy of the
// states as they are now is written on the blocking pool, in the order of the changes. Once the
// application is gone (its windows go last), no loop is left to keep free and the file is
// written here.
void write_off_the_loop(const std::optional<framework::App>& app,
                        const framework::WindowStates& states) {
  if (!app)
    return write_window_states(states);
  runtime_of(*app).start_in_order(kWindowStateOrder, [states] { write_window_states(states); });
}

// What the window system tells of a window as it changes.
struct SeenState {
  framework::WindowState state;
  bool seen = false;

  // Asked of the window itself at each change, since a person maximises or leaves full screen
  // through the window manager. The size and position are kept only from a window in neither
  // state, so that the one it had before comes back when it is restored.
  bool take_window_state(const framework::Window& window) {
    const Result<bool> maximized = window.is_maximized();
    const Result<bool> fullscreen = window.is_fullscreen();
    if (maximized)
      state.maximized = *maximized;
    if (fullscreen)
      state.fullscreen = *fullscreen;
    return !state.maximized && !state.fullscreen;
  }
};

}  // namespace

void keep_window_state(const framework::App& app, const framework::Window& window) {
  const std::shared_ptr<framework::WindowStates> states = plugins_of(app).window_states;
  auto seen = std::make_shared<SeenState>();
  const framework::WindowRestore saved = states->restore(window.label());
  seen->state.maximized = saved.maximized.value_or(false);
  seen->state.fullscreen = saved.fullscreen.value_or(false);
  seen->state.decorated = saved.decorated.value_or(true);
  if (saved.size) {
    seen->state.width = saved.size->first;
    seen->state.height = saved.size->second;
  }
  if (saved.position) {
    seen->state.x = saved.position->first;
    seen->state.y = saved.position->second;
  }
  const std::string label = window.label();
  // The handler looks its window up by label and holds the application weakly: holding either
  // would keep the window alive through its own handler.
  window.on_event([weak = app.weak(), states, seen, label](const framework::WindowEvent& event) {
    auto app = weak.lock();
    const std::optional<framework::Window> window = app ? app->window(label) : std::nullopt;
    const bool normal = window ? seen->take_window_state(*window) : true;
    const double scale = window ? window->scale_factor().value_or(1.0) : 1.0;
    // A hidden window has no place on the screen: what the window system tells of it then
    // (the corner, once the console is closed to the tray) is not where the person left it.
    const bool shown = window && window->is_visible().value_or(false);
    const auto* moved = shown ? std::get_if<framework::Moved>(&event) : nullptr;
    const auto* resized = shown ? std::get_if<framework::Resized>(&event) : nullptr;
    if (moved) {
      seen->seen = true;
      if (normal) {
        seen->state.x = static_cast<std::int32_t>(std::lround(moved->position.x / scale));
        seen->state.y = static_cast<std::int32_t>(std::lround(moved->position.y / scale));
      }
    } else if (resized) {
      seen->seen = true;
      if (normal) {
        seen->state.width = static_cast<std::uint32_t>(std::lround(resized->size.width / scale));
        seen->state.height = static_cast<std::uint32_t>(std::lround(resized->size.height / scale));
      }
    }
    if (!seen->seen || seen->state.width == 0 || seen->state.height == 0)
      return;
    // Kept in memory at every change, so that a quit, which closes no window, still finds it.
    states->remember(label, seen->state);
    if (std::holds_alternative<framework::CloseRequested>(event) ||
        std::holds_alternative<framework::Destroyed>(event))
      write_off_the_loop(app, *states);
  });
}

void save_window_states(const framework::App& app) {
  // After the writes handed off before it, which it waits for: a later one would put back an
  // older state.
  std::promise<void> done;
  const std::future<void> written = done.get_future();
  runtime_of(app).start_in_order(kWindowStateOrder, [states = *plugins_of(app).window_states,
                                                     done = std::move(done)]() mutable {
    write_window_states(states);
    done.set_value();
  });
  // A runtime that ends first drops the write, and with it the promise: the wait ends then too.
  written.wait();
}

}  // namespace tellune::app
