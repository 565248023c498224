#include "tests/support/x_client.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstddef>

namespace tellune::testing {
namespace {

unsigned keycode_named(Display* display, const char* keysym) {
  return XKeysymToKeycode(display, XStringToKeysym(keysym));
}

}  // namespace

OtherClient::OtherClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

OtherClient::~OtherClient() {
  if (display_ != nullptr)
    XCloseDisplay(display_);
}

void OtherClient::key(const char* keysym, bool down) {
  XTestFakeKeyEvent(display_, keycode_named(display_, keysym), down, CurrentTime);
  XSync(display_, False);
}

void OtherClient::tap(const char* keysym) {
  key(keysym, true);
  key(keysym, false);
}

void OtherClient::chord(std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    key(k, true);
  for (auto k = std::rbegin(keys); k != std::rend(keys); ++k)
    key(*k, false);
}

void OtherClient::click(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

void OtherClient::close_window(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager or taskbar: the person's own wish
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display_, False);
}

void OtherClient::destroy_window(unsigned long window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

void OtherClient::grab(const char* keysym, unsigned modifiers) {
  XGrabKey(display_, static_cast<int>(keycode_named(display_, keysym)), modifiers,
           DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
  XSync(display_, False);
}

void OtherClient::ungrab(const char* keysym, unsigned modifiers) {
  XUngrabKey(display_, static_cast<int>(keycode_named(display_, keysym)), modifiers,
             DefaultRootWindow(display_));
  XSync(display_, False);
}

void OtherClient::use_up_free_keys(int left) {
  int first = 0;
  int last = 0;
  XDisplayKeycodes(display_, &first, &last);
  int per_keycode = 0;
  KeySym* map =
      XGetKeyboardMapping(display_, static_cast<KeyCode>(first), last - first + 1, &per_keycode);
  if (map == nullptr)
    return;
  for (int keycode = first; keycode <= last; ++keycode) {
    const KeySym* symbols = map + static_cast<std::ptrdiff_t>(keycode - first) * per_keycode;
    const bool free = std::all_of(symbols, symbols + per_keycode,
                                  [](KeySym symbol) { return symbol == NoSymbol; });
    if (!free)
      continue;
    if (left > 0) {
      --left;
      continue;
    }
    KeySym taken[1] = {XK_VoidSymbol};
    XChangeKeyboardMapping(display_, keycode, 1, taken, 1);
  }
  XFree(map);
  XSync(display_, False);
}

}  // namespace tellune::testing
