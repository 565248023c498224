#pragma once

// A private X display for tests that open real windows: starts `Xvfb -displayfd`, so parallel
// test programs never share or race for a display number, and points DISPLAY at it. The server
// stops when the object goes.

#include <sys/types.h>

#include <string>

namespace tellune::testing_support {

// Whether the server starts afresh each time its last client leaves, as a bare X server does
// unless told otherwise: it drops what the screen showed and refuses connections meanwhile.
enum class ServerReset { kNever, kWhenLastClientLeaves };

class XvfbDisplay {
 public:
  // Starts the server and sets DISPLAY; `ok()` says whether it came up.
  explicit XvfbDisplay(const std::string& screen = "1280x1024x24",
                       ServerReset reset = ServerReset::kNever);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return pid_ > 0 && !name_.empty(); }
  // Ends the server now, as when the person's session ends; the clients lose their connections.
  void stop();
  // ":N"
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Settings WebKitGTK needs to run as root under Xvfb (no user namespaces for its sandbox, no
// GPU for compositing). Only tests set them; the application never does.
void allow_webkit_under_test();

}  // namespace tellune::testing_support
