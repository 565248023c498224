#pragma once

// A private D-Bus session bus for one test, with DBUS_SESSION_BUS_ADDRESS pointing at it for as
// long as the object lives. Throws when the daemon does not start.

#include <string>

#include "platform/process.hpp"
#include "tests/support/env_override.hpp"

namespace tellune::testing {

class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }

 private:
  platform::Child daemon_;
  EnvOverride env_;
  std::string address_;
};

}  // namespace tellune::testing
