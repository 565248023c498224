#include "tests/support/session_bus.hpp"

#include <stdexcept>

#include "tests/support/line_reader.hpp"

namespace tellune::testing {
namespace {

platform::Child start_daemon() {
  platform::Command command;
  command.program = "dbus-daemon";
  command.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::null();
  auto child = platform::start_child(std::move(command));
  if (!child)
    throw std::runtime_error("cannot start dbus-daemon: " + child.error().message);
  return std::move(*child);
}

}  // namespace

SessionBus::SessionBus() : daemon_(start_daemon()) {
  const auto out = daemon_.take_stdout();
  const auto address = LineReader(out.get()).next();
  if (!address || address->empty())
    throw std::runtime_error("dbus-daemon did not report its address");
  address_ = *address;
  env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
}

}  // namespace tellune::testing
