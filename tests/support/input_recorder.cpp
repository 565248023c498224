#include "tests/support/input_recorder.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "base/text.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

// The character a keysym types, or 0: Latin-1 keysyms are their own code, the Unicode ones
// carry it with 0x01000000 added.
char32_t character_of(KeySym keysym) {
  if (keysym == XK_Return)
    return U'\n';
  if (keysym == XK_Tab)
    return U'\t';
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
    return static_cast<char32_t>(keysym);
  if ((keysym & 0xFF000000) == 0x01000000)
    return static_cast<char32_t>(keysym & 0x00FFFFFF);
  return 0;
}

}  // namespace

InputRecorder::InputRecorder() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr)
    return;
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display_, screen);
  attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                          KeyReleaseMask | StructureNotifyMask;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0,
                          static_cast<unsigned>(DisplayWidth(display_, screen)),
                          static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                          InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display_, window_);
  XEvent event;
  do {
    XNextEvent(display_, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
  ready_ = true;
  last_event_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

InputRecorder::~InputRecorder() {
  stopping_ = true;
  if (thread_.joinable())
    thread_.join();
  if (display_ != nullptr)
    XCloseDisplay(display_);
}

void InputRecorder::run() {
  while (!stopping_) {
    if (XPending(display_) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    XEvent event;
    XNextEvent(display_, &event);
    switch (event.type) {
      case MotionNotify:
        record("motion " + std::to_string(event.xmotion.x_root) + " " +
               std::to_string(event.xmotion.y_root));
        break;
      case ButtonPress:
      case ButtonRelease:
        record((event.type == ButtonPress ? "press " : "release ") +
               std::to_string(event.xbutton.button));
        break;
      case KeyPress:
      case KeyRelease: {
        // Asked of the server now rather than of a cached map: a key lent to a character for a
        // moment must read as that character.
        int per_keycode = 0;
        KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(event.xkey.keycode), 1,
                                              &per_keycode);
        const KeySym plain = per_keycode > 0 ? symbols[0] : NoSymbol;
        const KeySym shifted = per_keycode > 1 && symbols[1] != NoSymbol ? symbols[1] : plain;
        if (symbols != nullptr)
          XFree(symbols);
        const char* name = XKeysymToString(plain);
        const std::string label =
            name != nullptr ? name : "keycode" + std::to_string(event.xkey.keycode);
        if (event.type == KeyPress) {
          const char32_t c = character_of((event.xkey.state & ShiftMask) ? shifted : plain);
          record("key_press " + label, c != 0 ? to_utf8(std::u32string(1, c)) : std::string());
        } else {
          record("key_release " + label);
        }
        break;
      }
      default:
        break;
    }
  }
}

void InputRecorder::record(std::string event, std::string text) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  typed_ += text;
  last_event_ = std::chrono::steady_clock::now();
}

std::vector<std::string> InputRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string InputRecorder::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}

bool InputRecorder::wait_events(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return events().size() >= count; }, timeout);
}

void InputRecorder::settle(std::chrono::milliseconds quiet) const {
  // Round trips from a second connection would not order against the sender's events; a
  // quiet spell is the one sign that all of them arrived.
  wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::now() - last_event_ >= quiet;
      },
      std::chrono::seconds(5));
}

void InputRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  typed_.clear();
  // A settle that follows waits for the quiet after what comes next, not after what was.
  last_event_ = std::chrono::steady_clock::now();
}

}  // namespace tellune::testing
