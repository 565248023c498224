#pragma once

// The framework plugins the application runs, created once by the assembly and kept as a
// managed state for the whole run: the update feed, deep links, global shortcuts, desktop
// notifications, start at login and the console's window state. Plugins that need a desktop
// service the session lacks (an X display for key grabs, a notification server) are absent,
// with the reason kept for the code that would use them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/plugins/window_state.hpp"

namespace tellune::app {

// Receives the links of each deep-link event ("deep-link://new-url"), on the thread that
// raised it.
using DeepLinkListener = std::function<void(const std::vector<std::string>& links)>;

// The listeners of the deep-link events; safe to use from any thread.
class DeepLinkListeners {
 public:
  void add(DeepLinkListener listener);
  void raise(const std::vector<std::string>& links) const;

 private:
  mutable std::mutex mutex_;
  std::vector<DeepLinkListener> listeners_;
};

struct Plugins {
  std::shared_ptr<framework::Updater> updater;
  std::shared_ptr<framework::DeepLinks> deep_links;
  // Listeners of the deep-link events, shared with the plugin that raises them.
  std::shared_ptr<DeepLinkListeners> deep_link_listeners;
  // None where the display offers no key grabs; `global_shortcuts_error` says why.
  std::shared_ptr<framework::GlobalShortcuts> global_shortcuts;
  std::string global_shortcuts_error;
  // None where libnotify cannot start; `notifications_error` says why.
  std::shared_ptr<framework::Notifications> notifications;
  std::string notifications_error;
  std::shared_ptr<framework::Autostart> autostart;
  // The saved window states of `.window-state.json`; "blobby" and "quick-ask" are left out
  // and the visibility of a window is neither saved nor restored.
  std::shared_ptr<framework::WindowStates> window_states;
};

// The plugins that reach outside the process, which a tool running without a display or a
// session bus leaves out: each then reads as unavailable, with its error saying so.
struct LeftOutPlugins {
  // Key grabs on the display.
  bool global_shortcuts = false;
  // The notification service on the session bus.
  bool notifications = false;
};

// Creates the plugins in their order (updater, URL opener, deep links with `start_args` as
// the links of this start, global shortcuts, notifications, dialogs, start at login, window
// state), less those `left_out` names, and registers them as the managed state Plugins. Call
// on the main thread.
void register_plugins(const framework::App& app, std::span<const std::string> start_args,
                      LeftOutPlugins left_out = {});

// The registered plugins; using them before register_plugins is a programming error.
const Plugins& plugins_of(const framework::App& app);

// Adds a listener of the deep-link events for the rest of the run.
void listen_deep_links(const framework::App& app, DeepLinkListener listener);

// Window state of one window: `options` with the saved size, position and maximised state of
// its label applied, and a window that keeps its state (saved when a close is asked for, when
// it goes away and by save_window_states).
framework::WindowOptions with_saved_window_state(const framework::App& app,
                                                 framework::WindowOptions options);
void keep_window_state(const framework::App& app, const framework::Window& window);
// Saves the state of every kept window as it is now; for the end of the event loop, which a
// quit reaches without any window being closed.
void save_window_states(const framework::App& app);

}  // namespace tellune::app
