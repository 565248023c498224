#pragma once

// A desktop notification server for tests (tests/support/fake_notification_server.py) on the
// session bus of DBUS_SESSION_BUS_ADDRESS: it records each notification it is asked to show
// and clicks them as a person would, through its standard input.

#include <boost/json/value.hpp>
#include <chrono>
#include <string>

#include "platform/process.hpp"
#include "tests/support/line_reader.hpp"

namespace tellune::testing {

class FakeNotificationServer {
 public:
  // Returns once the server owns the bus name; throws when it does not start. Without
  // `actions` it offers no buttons, as some desktops do; with `markup` it announces that it
  // reads markup in the body.
  explicit FakeNotificationServer(bool actions = true, bool markup = false);

  // The next notification shown, as {"id","app_name","summary","body","actions"}; the text
  // "<no Notify>" when none comes within `timeout`.
  boost::json::value next_notify(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Clicks the notification `id` (the server's own id): "default" is the click on the
  // notification itself, other keys its buttons.
  void invoke(int id, const std::string& key);
  // Closes the notification `id` as dismissed by the person.
  void close(int id);
  // Stops the server's process, as a hung desktop service: it keeps its bus name and answers
  // nothing, until resumed.
  void pause();
  void resume();

 private:
  void send(const std::string& command);

  platform::Child child_;
  platform::UniqueFd out_;
  platform::UniqueFd in_;
  LineReader reader_;
};

}  // namespace tellune::testing
