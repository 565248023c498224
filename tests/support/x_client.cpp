#include "tests/support/x_client.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tellune::testing {
namespace {

unsigned keycode(Display* display, const char* keysym) {
  return XKeysymToKeycode(display, XStringToKeysym(keysym));
}

}  // namespace

OtherClient::OtherClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

OtherClient::~OtherClient() {
  if (display_ != nullptr)
    XCloseDisplay(display_);
}

void OtherClient::key(const char* keysym, bool down) {
  XTestFakeKeyEvent(display_, keycode(display_, keysym), down, CurrentTime);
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

void OtherClient::grab(const char* keysym, unsigned modifiers) {
  XGrabKey(display_, static_cast<int>(keycode(display_, keysym)), modifiers,
           DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
  XSync(display_, False);
}

void OtherClient::ungrab(const char* keysym, unsigned modifiers) {
  XUngrabKey(display_, static_cast<int>(keycode(display_, keysym)), modifiers,
             DefaultRootWindow(display_));
  XSync(display_, False);
}

}  // namespace tellune::testing
