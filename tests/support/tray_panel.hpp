#pragma once

// What a desktop panel sees of a program's tray icon: the menu that Ayatana AppIndicator
// exports on the session bus (com.canonical.dbusmenu at /org/ayatana/NotificationItem/<id>/Menu),
// read and clicked as a panel does.

#include <sys/types.h>

#include <boost/json/array.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tellune::testing {

class TrayPanel {
 public:
  // Waits until the process `pid` exports the menu of its tray icon `tray_id` on the session
  // bus of DBUS_SESSION_BUS_ADDRESS; none after `timeout`.
  static std::optional<TrayPanel> find(pid_t pid, const std::string& tray_id,
                                       std::chrono::milliseconds timeout);

  // The menu's entries: {"id":n,"label":…,"enabled":…,"type":"separator"?,"toggle":0|1?,
  // "shortcut":"Control+Shift+o"?,"entries":[…]?}, labels without their mnemonic underscores.
  boost::json::array layout() const;

  // Clicks the entry reached by `labels` (a submenu's label, then an entry inside it…) without
  // waiting for the program to answer; false when there is no such entry or the click could not
  // be sent.
  bool click(const std::vector<std::string>& labels) const;

 private:
  TrayPanel(std::string bus_name, std::string path)
      : bus_name_(std::move(bus_name)), path_(std::move(path)) {}
  std::string bus_name_;
  std::string path_;
};

}  // namespace tellune::testing
