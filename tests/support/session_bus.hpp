#pragma once

// A private D-Bus session bus for one test, with DBUS_SESSION_BUS_ADDRESS pointing at it for as
// long as the object lives. Throws when the daemon does not start.
//
// By default the bus starts the services this machine installs, as a desktop session's bus
// does; given a folder, it starts only the services described there.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "tests/support/env_override.hpp"

namespace tellune::testing {

class SessionBus {
 public:
  explicit SessionBus(std::optional<std::filesystem::path> service_dir = std::nullopt);
  const std::string& address() const { return address_; }

 private:
  platform::Child daemon_;
  EnvOverride env_;
  std::string address_;
};

}  // namespace tellune::testing
