#include "tests/support/session_bus.hpp"

#include <fstream>
#include <stdexcept>

#include "tests/support/line_reader.hpp"
#include "tests/support/program_run.hpp"

namespace tellune::testing {
namespace {

// A session bus's configuration that starts only the services of `service_dir`, written beside
// that folder.
std::filesystem::path write_config(const std::filesystem::path& service_dir) {
  const std::filesystem::path config = service_dir.parent_path() / "session-bus.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <servicedir>)"
      << service_dir.string() << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  return config;
}

platform::Child start_daemon(const std::optional<std::filesystem::path>& service_dir) {
  platform::Command command;
  command.program = "dbus-daemon";
  command.args = {service_dir ? "--config-file=" + write_config(*service_dir).string()
                              : std::string("--session"),
                  "--nofork", "--nopidfile", "--print-address=1"};
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::null();
  return start_program("dbus-daemon", std::move(command));
}

}  // namespace

SessionBus::SessionBus(std::optional<std::filesystem::path> service_dir)
    : daemon_(start_daemon(service_dir)) {
  const auto out = daemon_.take_stdout();
  const auto address = LineReader(out.get()).next();
  if (!address || address->empty())
    throw std::runtime_error("dbus-daemon did not report its address");
  address_ = *address;
  env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
}

}  // namespace tellune::testing
