#include "tests/support/x_screen.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0)
    return 0;
  const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
  const unsigned long top = mask >> std::countr_zero(mask);
  return static_cast<std::uint8_t>(value * 255 / top);
}

// A window can go between asking for its attributes and its pixels; Xlib's default answer to
// the error that follows would end the whole test program.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

// XDestroyImage is a macro, so it cannot be a deleter itself.
struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

KeyCode keycode(Display* display, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0)
    throw std::runtime_error("the test display has no key for keysym " + std::to_string(keysym));
  return code;
}

void key_event(Display* display, KeyCode code, bool down) {
  XTestFakeKeyEvent(display, code, down, CurrentTime);
  XSync(display, False);
}

}  // namespace

std::shared_ptr<Display> open_display() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return nullptr;
  return std::shared_ptr<Display>(display, [](Display* d) { XCloseDisplay(d); });
}

std::vector<unsigned long> top_level_windows(Display* display) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return {};
  std::vector<unsigned long> windows(children, children + count);
  if (children)
    XFree(children);
  return windows;
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::size_t WindowImage::count(Rgb colour, int tolerance) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(pixels, [&](Rgb pixel) { return near(pixel, colour, tolerance); }));
}

unsigned long root_window(Display* display) {
  return DefaultRootWindow(display);
}

std::optional<WindowImage> capture_window(Display* display, unsigned long window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
    return std::nullopt;
  XSync(display, False);
  const auto previous = XSetErrorHandler(ignore_error);
  std::unique_ptr<XImage, ImageDeleter> image(
      XGetImage(display, window, 0, 0, static_cast<unsigned int>(attributes.width),
                static_cast<unsigned int>(attributes.height), AllPlanes, ZPixmap));
  XSync(display, False);
  XSetErrorHandler(previous);
  if (!image)
    return std::nullopt;
  WindowImage shown{image->width, image->height, {}};
  shown.pixels.reserve(static_cast<std::size_t>(shown.width) * shown.height);
  for (int y = 0; y < shown.height; ++y) {
    for (int x = 0; x < shown.width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      shown.pixels.push_back({channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                              channel(pixel, image->blue_mask)});
    }
  }
  return shown;
}

std::optional<WindowImage> wait_window_image(Display* display, unsigned long window,
                                             const std::function<bool(const WindowImage&)>& wanted,
                                             std::chrono::milliseconds timeout) {
  std::optional<WindowImage> image;
  const bool seen = wait_until(
      [&] {
        image = capture_window(display, window);
        return image && wanted(*image);
      },
      timeout);
  return seen ? image : std::nullopt;
}

std::optional<unsigned long> wait_popup(Display* display, std::chrono::milliseconds timeout) {
  std::optional<unsigned long> popup;
  wait_until(
      [&] {
        for (const unsigned long window : top_level_windows(display)) {
          XWindowAttributes attributes;
          if (XGetWindowAttributes(display, window, &attributes) && attributes.override_redirect &&
              attributes.map_state == IsViewable && attributes.width > kClientLeaderSize &&
              attributes.height > kClientLeaderSize) {
            popup = window;
            return true;
          }
        }
        return false;
      },
      timeout);
  return popup;
}

void click(Display* display, unsigned long window, int x, int y, unsigned int button) {
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y,
                        &child);
  XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
}

void press_key(Display* display, const std::string& keysym) {
  press_keys(display, {keysym});
}

void press_keys(Display* display, const std::vector<std::string>& keysyms) {
  std::vector<KeyCode> codes;
  for (const std::string& name : keysyms) {
    const KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol)
      throw std::runtime_error("no keysym is named " + name);
    codes.push_back(keycode(display, sym));
  }
  for (const KeyCode code : codes)
    key_event(display, code, true);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code)
    key_event(display, *code, false);
}

void fill_rectangle(Display* display, int x, int y, int width, int height, Rgb colour) {
  const Window root = DefaultRootWindow(display);
  const GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc,
                 (static_cast<unsigned long>(colour.r) << 16) |
                     (static_cast<unsigned long>(colour.g) << 8) | colour.b);
  XFillRectangle(display, root, gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFreeGC(display, gc);
  XSync(display, False);
}

void add_monitor(Display* display, const std::string& name, int x, int y, int width, int height,
                 bool primary) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
  monitor->name = XInternAtom(display, name.c_str(), False);
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  monitor->primary = primary;
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  XRRFreeMonitors(monitor);
  XSync(display, False);
}

void move_pointer(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XFlush(display);
}

bool focus_new_window(Display* display, std::chrono::milliseconds timeout) {
  const Window other =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
  XMapWindow(display, other);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == other)
      return true;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, other, &attributes) && attributes.map_state == IsViewable) {
      XSetInputFocus(display, other, RevertToParent, CurrentTime);
      XFlush(display);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void type_text(Display* display, std::string_view text) {
  static const std::map<char, KeySym> kPunctuation = {{' ', XK_space}, {':', XK_colon},
                                                      {'/', XK_slash}, {'.', XK_period},
                                                      {'-', XK_minus}, {'_', XK_underscore}};
  for (const char c : text) {
    const auto named = kPunctuation.find(c);
    const KeySym sym =
        named != kPunctuation.end() ? named->second : XStringToKeysym(std::string(1, c).c_str());
    if (sym == NoSymbol)
      throw std::runtime_error(std::string("cannot type ") + c);
    const KeyCode code = keycode(display, sym);
    // Capitals sit on the second level of their key.
    const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
    const KeyCode shift = keycode(display, XK_Shift_L);
    if (shifted)
      key_event(display, shift, true);
    key_event(display, code, true);
    key_event(display, code, false);
    if (shifted)
      key_event(display, shift, false);
  }
}

}  // namespace tellune::testing
