// tellune-dev frame read|write: the device link's frames from the outside.
//   read TEXT                          the server frame as read, written back in canonical form
//   write hello | write ping           the exact frame text
//   write result ID VALUE_JSON         the result of a call that answered VALUE_JSON
//   write result ID --error MESSAGE [KIND]
//                                      the result of a failed call (KIND defaults to "denied")
// An unreadable frame or argument prints {"error":…} and exits 1.

#include <array>
#include <boost/json/value.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "src/device/frames.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {
namespace {

constexpr std::string_view kFrameUsage =
    "frame read TEXT | write hello|ping | write result ID VALUE_JSON | "
    "write result ID --error MESSAGE [KIND]";

int print_text(const std::string& text) {
  std::puts(text.c_str());
  return 0;
}

std::optional<ErrorKind> kind_named(std::string_view name) {
  constexpr std::array kKinds{ErrorKind::kDenied,   ErrorKind::kNotFound, ErrorKind::kIo,
                              ErrorKind::kTooLarge, ErrorKind::kTimeout,  ErrorKind::kIsDir,
                              ErrorKind::kReadOnly};
  for (ErrorKind kind : kKinds) {
    if (error_kind_name(kind) == name)
      return kind;
  }
  return std::nullopt;
}

int write_result(Args args) {
  const std::string id(args[0]);
  if (args.size() == 2) {
    Result<boost::json::value> value = json::read<boost::json::value>(args[1]);
    if (!value)
      return print_error(value.error().message);
    return print_text(device::device_frame_text(device::build_result_frame(id, std::move(*value))));
  }
  if ((args.size() != 3 && args.size() != 4) || args[1] != "--error")
    return print_usage(kFrameUsage);
  const std::optional<ErrorKind> kind =
      args.size() == 4 ? kind_named(args[3]) : std::optional(ErrorKind::kDenied);
  if (!kind)
    return print_error("Unknown error kind: " + std::string(args[3]) + ".");
  return print_text(
      device::device_frame_text(device::build_result_frame(id, fail(*kind, std::string(args[2])))));
}

}  // namespace

int run_frame(Args args) {
  if (args.size() == 2 && args[0] == "read") {
    const Result<device::ServerFrame> frame = device::read_server_frame(args[1]);
    if (!frame)
      return print_error(frame.error().message);
    return print_text(json::write(*frame));
  }
  if (args.size() == 2 && args[0] == "write" && args[1] == "hello")
    return print_text(device::device_frame_text(device::hello_frame()));
  if (args.size() == 2 && args[0] == "write" && args[1] == "ping")
    return print_text(device::device_frame_text(device::PingFrame{}));
  if (args.size() >= 4 && args[0] == "write" && args[1] == "result")
    return write_result(args.subspan(2));
  return print_usage(kFrameUsage);
}

}  // namespace tellune::dev
