#pragma once

// A full-screen X client that records the pointer, button and key events that reach it, the
// way an application under the agent's pointer would see them. It keeps the keyboard focus and
// lies above every other window of the display named by $DISPLAY.
//
// Events are recorded as text: "motion X Y", "press N", "release N" (mouse buttons and wheel
// clicks by X button number), "key_press NAME", "key_release NAME" (the key's plain keysym
// name, looked up when the event arrives, so a key remapped for a moment still reads right).
// `typed()` is the text the key presses gave, Shift considered.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace tellune::testing {

class InputRecorder {
 public:
  InputRecorder();
  ~InputRecorder();
  InputRecorder(const InputRecorder&) = delete;
  InputRecorder& operator=(const InputRecorder&) = delete;

  // Whether the window is up and receiving.
  bool ok() const { return ready_; }

  std::vector<std::string> events() const;
  std::string typed() const;
  // Waits until at least `count` events were recorded; false after `timeout`.
  bool wait_events(std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until nothing new arrived for `quiet`, counted from the last event or clear().
  void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) const;
  void clear();

 private:
  void run();
  void record(std::string event, std::string text = {});

  Display* display_ = nullptr;
  unsigned long window_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::string typed_;
  std::chrono::steady_clock::time_point last_event_;
  std::thread thread_;
};

}  // namespace tellune::testing
