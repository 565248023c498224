#include "src/device/frames.hpp"

#include <span>
#include <utility>

#include "src/device/oversized_call.hpp"
#include "src/local_work/local_work.hpp"
#include "tellune/build_config.hpp"

namespace tellune::device {

namespace {

// Why a call that cannot be read even leniently is still refused on its id: it gives a member
// of its own twice (`op`, `args`), or its arguments hold a number too large for a double. None
// for any other unreadable frame, which stays as it was.
std::optional<std::string> refusal_of(const Error& lenient) {
  if (lenient.message.starts_with(json::kRepeatedMember))
    return "The call cannot be read: " + lenient.message + ".";
  // The JSON reader's failure for a number past a double's range.
  if (lenient.message.starts_with("number out of range"))
    return "The call's arguments cannot be read: a number is out of range.";
  return std::nullopt;
}

// Such a call is refused on its id where one can be read, so that the server is not left
// waiting.
Result<ServerFrame> refused_on_its_id(std::string_view text, Result<ServerFrame> unreadable,
                                      const Error& lenient) {
  std::optional<std::string> refusal = refusal_of(lenient);
  if (!refusal)
    return unreadable;
  std::optional<std::string> id = call_frame_id(text);
  if (!id)
    return unreadable;
  return CallFrame{.id = std::move(*id), .op = {}, .args = {}, .refusal = std::move(*refusal)};
}

}  // namespace

Result<ServerFrame> read_server_frame(std::string_view text) {
  Result<ServerFrame> frame = json::read<ServerFrame>(text, json::RepeatedKeys::kRefused);
  if (frame)
    return frame;
  // Read again only to answer the call: the strict reading fails this one alone when only a
  // repeated member of the arguments stood in its way.
  Result<ServerFrame> lenient = json::read<ServerFrame>(text);
  if (!lenient)
    return refused_on_its_id(text, std::move(frame), lenient.error());
  CallFrame* call = std::get_if<CallFrame>(&*lenient);
  if (call == nullptr)
    return frame;
  call->args.clear();
  call->refusal = "The call's arguments cannot be read: " + frame.error().message + ".";
  return lenient;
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

namespace {

// Strings as their bytes and quotes, every other value and member by a small even share.
std::size_t value_bytes(const boost::json::value& value) {
  constexpr std::size_t kPerValue = 8;
  switch (value.kind()) {
    case boost::json::kind::string:
      return value.get_string().size() + 2;
    case boost::json::kind::object: {
      std::size_t bytes = kPerValue;
      for (const auto& member : value.get_object())
        bytes += member.key().size() + kPerValue + value_bytes(member.value());
      return bytes;
    }
    case boost::json::kind::array: {
      std::size_t bytes = kPerValue;
      for (const auto& element : value.get_array())
        bytes += value_bytes(element);
      return bytes;
    }
    default:
      return kPerValue;
  }
}

}  // namespace

std::size_t frame_bytes(const DeviceFrame& frame) {
  constexpr std::size_t kFrameBytes = 64;
  const auto* result = std::get_if<ResultFrame>(&frame);
  if (result == nullptr)
    return kFrameBytes;
  return kFrameBytes + result->id.size() + value_bytes(result->value) +
         (result->error ? result->error->size() : 0);
}

std::string device_frame_text(const DeviceFrame& frame) {
  return json::write(frame);
}

void device_frame_text(const DeviceFrame& frame, std::string& out) {
  json::write_into(out, frame);
}

boost::asio::awaitable<Result<void>> write_device_frame(platform::websocket::Client& socket,
                                                        DeviceFrame frame) {
  const std::string text = device_frame_text(frame);
  co_return co_await socket.send_text(text);
}

boost::asio::awaitable<Result<void>> FrameWriter::write(std::vector<DeviceFrame> frames) {
  if (texts_.size() < frames.size())
    texts_.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    device_frame_text(frames[i], texts_[i]);
  const std::span<const std::string> texts(texts_.data(), frames.size());
  frames.clear();
  Result<void> sent = co_await socket_.send_texts(texts);
  for (std::string& text : texts_) {
    if (text.capacity() > kKeptTextBytes)
      std::string().swap(text);
  }
  co_return sent;
}

}  // namespace tellune::device
