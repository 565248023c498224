#pragma once

// Another X client on the test's display: types with XTest as a person at the keyboard would,
// and can hold key grabs of its own, as another application holding a shortcut does.

#include <initializer_list>
#include <string>

typedef struct _XDisplay Display;

namespace tellune::testing {

// X modifier masks, for tests that keep Xlib's macros out of their headers.
inline constexpr unsigned kXShiftMask = 1U << 0;
inline constexpr unsigned kXControlMask = 1U << 2;
inline constexpr unsigned kXAltMask = 1U << 3;

class OtherClient {
 public:
  // Connects to `display` (":N").
  explicit OtherClient(const std::string& display);
  ~OtherClient();
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  // Presses (`down`) or releases the key of an X keysym name ("Control_L", "o", "space").
  void key(const char* keysym, bool down);
  void tap(const char* keysym);
  // Presses the keys in order and releases them in reverse.
  void chord(std::initializer_list<const char*> keys);
  // Moves the pointer to (`x`, `y`) of the root window and clicks the left button there.
  void click(int x, int y);
  // Asks the window manager to close the top-level `window`, as its close button does.
  void close_window(unsigned long window);
  // Destroys `window` outright, as `xdotool windowclose` does.
  void destroy_window(unsigned long window);
  // Takes or lets go of a passive grab of the key with exactly `modifiers` (X modifier masks).
  void grab(const char* keysym, unsigned modifiers);
  void ungrab(const char* keysym, unsigned modifiers);
  // Gives every key that has no symbol one (a symbol nothing types) but `left` of them, as a
  // layout that uses almost every key does: a program that lends free keys to characters the
  // layout lacks must then take them back and lend them again.
  void use_up_free_keys(int left);

 private:
  Display* display_;
};

}  // namespace tellune::testing
