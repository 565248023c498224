#pragma once

// What a window shows and how a person's pointer and keys reach it, seen and driven from
// outside the program through the X server: pixels with XGetImage, input with XTest (so the
// program gets the same events as from a real mouse and keyboard).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _XDisplay Display;

namespace tellune::testing {

// A connection to the display named by $DISPLAY, closed when the last copy goes; null when the
// display cannot be opened.
std::shared_ptr<Display> open_display();

// GTK's unmapped client-leader window is this size or smaller; no window a person sees is.
inline constexpr int kClientLeaderSize = 10;

// The root window of the display's default screen (the whole screen, for captures and clicks
// in screen coordinates).
unsigned long root_window(Display* display);

// The windows right under the root window (top-level windows and popups), bottom to top.
std::vector<unsigned long> top_level_windows(Display* display);

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// Whether each channel of `a` is within `tolerance` of `b`'s.
bool near(Rgb a, Rgb b, int tolerance);

// The pixels of a window, row by row.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  // How many pixels are within `tolerance` of `colour`.
  std::size_t count(Rgb colour, int tolerance = 0) const;
};

// What the window shows now; none when it is not viewable or has gone.
std::optional<WindowImage> capture_window(Display* display, unsigned long window);
// Captures the window until `wanted` holds for what it shows, and answers that image; none
// after `timeout`.
std::optional<WindowImage> wait_window_image(Display* display, unsigned long window,
                                             const std::function<bool(const WindowImage&)>& wanted,
                                             std::chrono::milliseconds timeout);

// A viewable window that bypasses the window manager (a popped-up menu), none after `timeout`.
std::optional<unsigned long> wait_popup(Display* display, std::chrono::milliseconds timeout);

// Moves the pointer to `x`,`y` inside the window and presses and releases `button` there
// (1 left, 3 right).
void click(Display* display, unsigned long window, int x, int y, unsigned int button);
// Presses and releases the key of an X keysym name ("Down", "Return", "Tab", "a").
void press_key(Display* display, const std::string& keysym);
// Presses the keys in order and releases them in reverse ({"Control_L", "Alt_L", "Escape"}).
void press_keys(Display* display, const std::vector<std::string>& keysyms);
// Types ASCII letters, digits, spaces and the punctuation of addresses (: / . - _), as keys of
// the display's layout.
void type_text(Display* display, std::string_view text);

// Paints a rectangle of the root window, in root coordinates.
void fill_rectangle(Display* display, int x, int y, int width, int height, Rgb colour);

// Puts the mouse pointer at `x`,`y` of the screen, as a person moving the mouse would.
void move_pointer(Display* display, int x, int y);

// Opens a plain window of this client (another program, to the one under test) and gives it
// the keyboard focus; answers whether it has it before `timeout` passes.
bool focus_new_window(Display* display, std::chrono::milliseconds timeout);

// Adds a RandR monitor over part of the screen, as a second screen of a real desktop would be.
void add_monitor(Display* display, const std::string& name, int x, int y, int width, int height,
                 bool primary);

}  // namespace tellune::testing
