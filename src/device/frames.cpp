#include "src/device/frames.hpp"

#include <utility>

#include "src/local_work/local_work.hpp"
#include "tellune/build_config.hpp"

namespace tellune::device {

Result<ServerFrame> read_server_frame(std::string_view text) {
  return json::read<ServerFrame>(text);
}

HelloFrame hello_frame() {
  return HelloFrame{
      .version = std::string(build::kVersion),
      .capabilities = {.sandbox_modes = local_work::supported_mode_names(),
                       .screen = true,
                       .routine_grants = true},
  };
}

ResultFrame build_result_frame(std::string id, CallOutcome outcome) {
  if (outcome) {
    return ResultFrame{
        .id = std::move(id), .ok = true, .value = std::move(*outcome), .error = {}, .kind = {}};
  }
  Error& error = outcome.error();
  return ResultFrame{
      .id = std::move(id),
      .ok = false,
      .value = boost::json::object(),
      .error = std::move(error.message),
      .kind = std::string(error_kind_name(error.kind.value_or(ErrorKind::kDenied))),
  };
}

std::string device_frame_text(const DeviceFrame& frame) {
  return json::write(frame);
}

boost::asio::awaitable<Result<void>> write_device_frame(platform::websocket::Client& socket,
                                                        DeviceFrame frame) {
  std::vector<DeviceFrame> one;
  one.push_back(std::move(frame));
  co_return co_await write_device_frames(socket, std::move(one));
}

boost::asio::awaitable<Result<void>> write_device_frames(platform::websocket::Client& socket,
                                                         std::vector<DeviceFrame> frames) {
  std::vector<std::string> texts;
  texts.reserve(frames.size());
  for (const DeviceFrame& frame : frames)
    texts.push_back(device_frame_text(frame));
  frames.clear();
  co_return co_await socket.send_texts(std::move(texts));
}

}  // namespace tellune::device
