#pragma once

// System-wide keyboard shortcuts on X11: each shortcut is a passive key grab on the root window,
// taken also with NumLock and CapsLock on so that the shortcut works whatever their state. A
// handler hears the press and the release (key repeat while held is not passed on). When
// another client holds the combination, registering fails and says so. When the X server goes
// away the shortcuts are gone with it and the process goes on: none is registered any more and
// registering fails with "the X display went away".

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "framework/accelerator.hpp"

namespace tellune::framework {

enum class KeyState { kPressed, kReleased };

// Whether a shortcut works only with exactly its own modifiers down, or also while others are
// held besides them (a stop that must work whatever else a program holds down).
enum class OtherModifiers { kRefused, kAllowed };

class GlobalShortcuts {
 public:
  // Runs on the shortcuts' own event thread; the caller carries it over to the main thread.
  using Handler = std::function<void(KeyState)>;

  // Opens a connection of its own to the X display `display_name` ($DISPLAY when empty).
  static Result<std::unique_ptr<GlobalShortcuts>> open(const std::string& display_name = {});

  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;
  ~GlobalShortcuts();

  // Grabs the combination. Errors name the reason alone: "another application holds it",
  // "it is registered already", "there is no key for …". With other modifiers allowed, the
  // combination is also grabbed with every set of the modifiers it does not name (Shift, Super,
  // AltGr and the rest) held besides; one of those that another application holds stays
  // theirs, and is no error.
  Result<void> register_shortcut(const Accelerator& accelerator, Handler handler,
                                 OtherModifiers others = OtherModifiers::kRefused);
  // Releases the combination; fails when it was not registered.
  Result<void> unregister(const Accelerator& accelerator);
  bool is_registered(const Accelerator& accelerator) const;

 private:
  struct Grab;
  struct Connection;
  struct State;
  explicit GlobalShortcuts(std::unique_ptr<Connection> connection);
  static void pump(const std::shared_ptr<State>& state);

  // Shared with the event thread, which may outlive this object (see the destructor).
  std::shared_ptr<State> state_;
  std::thread events_;
};

}  // namespace tellune::framework
