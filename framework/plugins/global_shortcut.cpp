#include "framework/plugins/global_shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tellune::framework {
namespace {

// Xlib reports a refused grab only through the process-wide error handler, so the handler and
// what it records are process-wide too. `grab_errors` serialises every grab of every
// connection; the handler passes errors of other displays on to the handler it replaced.
struct GrabErrors {
  std::mutex mutex;
  Display* display = nullptr;
  int first_error = Success;
  XErrorHandler previous = nullptr;
};
GrabErrors& grab_errors() {
  static GrabErrors errors;
  return errors;
}

int record_error(Display* display, XErrorEvent* event) {
  GrabErrors& errors = grab_errors();
  if (display != errors.display)
    return errors.previous != nullptr ? errors.previous(display, event) : 0;
  if (errors.first_error == Success)
    errors.first_error = event->error_code;
  return 0;
}

// Xlib's handler for a lost server is process-wide too, and by default it ends the process from
// whichever thread noticed. Ours returns for the connections of these shortcuts, so that Xlib
// goes on to their exit handler, which only marks them lost; other displays keep the handler
// that was there before.
struct LostServers {
  std::mutex mutex;
  std::set<Display*> ours;
  XIOErrorHandler previous = nullptr;
  bool installed = false;
};
LostServers& lost_servers() {
  static LostServers servers;
  return servers;
}

int on_lost_server(Display* display) {
  LostServers& servers = lost_servers();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(servers.mutex);
    if (servers.ours.contains(display))
      return 0;
    previous = servers.previous;
  }
  return previous != nullptr ? previous(display) : 0;
}

void watch_for_loss(Display* display, std::atomic<bool>* lost) {
  XSetIOErrorExitHandler(
      display, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); },
      lost);
  LostServers& servers = lost_servers();
  std::lock_guard lock(servers.mutex);
  servers.ours.insert(display);
  if (!servers.installed) {
    servers.previous = XSetIOErrorHandler(on_lost_server);
    servers.installed = true;
  }
}

void stop_watching(Display* display) {
  LostServers& servers = lost_servers();
  std::lock_guard lock(servers.mutex);
  servers.ours.erase(display);
}

unsigned modifier_mask(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & kModShift)
    mask |= ShiftMask;
  if (modifiers & kModControl)
    mask |= ControlMask;
  if (modifiers & kModAlt)
    mask |= Mod1Mask;
  if (modifiers & kModSuper)
    mask |= Mod4Mask;
  if (modifiers & kModAltGr)
    mask |= Mod5Mask;
  return mask;
}

// The modifiers a shortcut may name or be held with; Lock and NumLock are handled apart.
constexpr unsigned kModifierBits =
    ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

unsigned num_lock_mask(Display* display) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr)
    return Mod2Mask;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (num_lock != 0 && map->modifiermap[modifier * map->max_keypermod + k] == num_lock)
        mask = 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  return mask != 0 ? mask : Mod2Mask;
}

}  // namespace

struct GlobalShortcuts::Connection {
  Display* display = nullptr;
  Window root = 0;
  unsigned num_lock = Mod2Mask;
  int wake_fd = -1;
  // Set once the X server went away; the connection is then dead for good. Xlib keeps a lost
  // display locked for the thread that noticed, so from then on no Xlib call may touch it:
  // every call is made under the shortcuts' mutex, after looking at this flag.
  std::atomic<bool> lost{false};

  ~Connection() {
    if (display != nullptr) {
      // Closing a lost display would wait forever for that lock; its socket is all to free.
      if (lost)
        ::close(ConnectionNumber(display));
      else
        XCloseDisplay(display);
      stop_watching(display);
    }
    if (wake_fd >= 0)
      ::close(wake_fd);
  }

  std::array<unsigned, 4> variants(unsigned mask) const {
    return {mask, mask | LockMask, mask | num_lock, mask | LockMask | num_lock};
  }

  // Grabs or releases every variant and gives the first X error it caused.
  int apply(unsigned keycode, unsigned mask, bool grab) {
    GrabErrors& errors = grab_errors();
    std::lock_guard lock(errors.mutex);
    XSync(display, False);
    errors.display = display;
    errors.first_error = Success;
    errors.previous = XSetErrorHandler(record_error);
    for (const unsigned variant : variants(mask)) {
      if (grab)
        XGrabKey(display, static_cast<int>(keycode), variant, root, True, GrabModeAsync,
                 GrabModeAsync);
      else
        XUngrabKey(display, static_cast<int>(keycode), variant, root);
    }
    XSync(display, False);
    XSetErrorHandler(errors.previous);
    errors.display = nullptr;
    return errors.first_error;
  }

  // Grabs or releases `mask` with every set of the other modifiers held besides; a variant
  // another client holds is left to it.
  void apply_with_others(unsigned keycode, unsigned mask, bool grab) {
    const unsigned others = kModifierBits & ~mask;
    // Every non-empty subset of `others`.
    for (unsigned extra = others; extra != 0; extra = (extra - 1) & others)
      (void)apply(keycode, mask | extra, grab);
  }

  // Lets the event thread look at events that a call on another thread read into the queue.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
  }
};

struct GlobalShortcuts::Grab {
  Handler handler;
  OtherModifiers others = OtherModifiers::kRefused;
  bool pressed = false;
};

struct GlobalShortcuts::State {
  std::unique_ptr<Connection> connection;
  std::mutex mutex;
  std::map<std::pair<unsigned, unsigned>, std::shared_ptr<Grab>> grabs;
  std::atomic<bool> stopping{false};
};

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::open(const std::string& display_name) {
  auto connection = std::make_unique<Connection>();
  connection->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (connection->display == nullptr)
    return fail("Cannot open the X display for global shortcuts.");
  connection->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (connection->wake_fd < 0)
    return fail("Cannot set up the global shortcuts.");
  // When the server goes away the shortcuts stop working; the process goes on.
  watch_for_loss(connection->display, &connection->lost);
  connection->root = DefaultRootWindow(connection->display);
  connection->num_lock = num_lock_mask(connection->display);
  // Key repeat would otherwise arrive as a release and a press for every repeat.
  XkbSetDetectableAutoRepeat(connection->display, True, nullptr);
  XSelectInput(connection->display, connection->root, KeyPressMask | KeyReleaseMask);
  XFlush(connection->display);
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(connection)));
}

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Connection> connection)
    : state_(std::make_shared<State>(std::move(connection))),
      events_([state = state_] { pump(state); }) {}

GlobalShortcuts::~GlobalShortcuts() {
  state_->stopping = true;
  state_->connection->wake();
  // A handler may hold the last owner of these shortcuts, which then end on the event thread
  // itself. That thread cannot wait for itself: it is let go, and leaves its loop once the
  // handler returns.
  if (events_.get_id() == std::this_thread::get_id())
    events_.detach();
  else
    events_.join();
  std::lock_guard lock(state_->mutex);
  for (const auto& [key, grab] : state_->grabs) {
    if (state_->connection->lost)
      break;
    state_->connection->apply(key.first, key.second, false);
    if (grab->others == OtherModifiers::kAllowed)
      state_->connection->apply_with_others(key.first, key.second, false);
  }
}

Result<void> GlobalShortcuts::register_shortcut(const Accelerator& accelerator, Handler handler,
                                                OtherModifiers others) {
  const KeySym sym = XStringToKeysym(accelerator.keysym.c_str());
  std::lock_guard lock(state_->mutex);
  if (state_->connection->lost)
    return fail("the X display went away");
  const KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(state_->connection->display, sym);
  if (keycode == 0)
    return fail("there is no key for " + accelerator.keysym);
  const std::pair<unsigned, unsigned> key{keycode, modifier_mask(accelerator.modifiers)};
  if (state_->grabs.contains(key))
    return fail("it is registered already");
  const int error = state_->connection->apply(key.first, key.second, true);
  state_->connection->wake();
  if (state_->connection->lost)
    return fail("the X display went away");
  if (error != Success) {
    // Some variants may have been taken before one was refused.
    state_->connection->apply(key.first, key.second, false);
    if (error == BadAccess)
      return fail("another application holds it");
    return fail("the X server refused the grab (error " + std::to_string(error) + ")");
  }
  if (others == OtherModifiers::kAllowed)
    state_->connection->apply_with_others(key.first, key.second, true);
  state_->grabs[key] = std::make_shared<Grab>(Grab{std::move(handler), others});
  return {};
}

Result<void> GlobalShortcuts::unregister(const Accelerator& accelerator) {
  const KeySym sym = XStringToKeysym(accelerator.keysym.c_str());
  std::lock_guard lock(state_->mutex);
  // The server took every grab with it.
  if (state_->connection->lost) {
    state_->grabs.clear();
    return {};
  }
  const KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(state_->connection->display, sym);
  const auto found = state_->grabs.find({keycode, modifier_mask(accelerator.modifiers)});
  if (found == state_->grabs.end())
    return fail("it is not registered");
  state_->connection->apply(found->first.first, found->first.second, false);
  if (found->second->others == OtherModifiers::kAllowed)
    state_->connection->apply_with_others(found->first.first, found->first.second, false);
  state_->connection->wake();
  state_->grabs.erase(found);
  return {};
}

bool GlobalShortcuts::is_registered(const Accelerator& accelerator) const {
  const KeySym sym = XStringToKeysym(accelerator.keysym.c_str());
  std::lock_guard lock(state_->mutex);
  if (state_->connection->lost)
    return false;
  const KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(state_->connection->display, sym);
  return state_->grabs.contains({keycode, modifier_mask(accelerator.modifiers)});
}

void GlobalShortcuts::pump(const std::shared_ptr<State>& state) {
  constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;
  const int x_fd = ConnectionNumber(state->connection->display);
  while (!state->stopping && !state->connection->lost) {
    std::vector<std::pair<std::shared_ptr<Grab>, KeyState>> fired;
    {
      std::lock_guard lock(state->mutex);
      while (!state->connection->lost && XPending(state->connection->display) > 0) {
        XEvent event;
        XNextEvent(state->connection->display, &event);
        if (event.type != KeyPress && event.type != KeyRelease)
          continue;
        const bool press = event.type == KeyPress;
        // A release belongs to the held grab of its key even when the modifiers were let go
        // first.
        auto found = state->grabs.find({event.xkey.keycode, event.xkey.state & kRelevant});
        if (press && found == state->grabs.end()) {
          // Its own modifiers and others besides.
          found = std::ranges::find_if(state->grabs, [&](const auto& entry) {
            const auto& [key, grab] = entry;
            return key.first == event.xkey.keycode && grab->others == OtherModifiers::kAllowed &&
                   (event.xkey.state & key.second) == key.second;
          });
        }
        if (!press) {
          found = std::ranges::find_if(state->grabs, [&](const auto& entry) {
            return entry.first.first == event.xkey.keycode && entry.second->pressed;
          });
        }
        if (found == state->grabs.end() || press == found->second->pressed)
          continue;  // not ours, or a repeat of a held key
        found->second->pressed = press;
        fired.emplace_back(found->second, press ? KeyState::kPressed : KeyState::kReleased);
      }
    }
    for (const auto& [grab, state] : fired)
      grab->handler(state);
    pollfd fds[] = {{x_fd, POLLIN, 0}, {state->connection->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(state->connection->wake_fd, &count, sizeof count);
    }
  }
}

}  // namespace tellune::framework
