// Reads arbitrary bytes as a frame from the server twice: whole, with the frame reader, and in
// pieces, with the scanner that picks the id out of a call too large to read whole. Where the
// reader reads a frame, the scanner gives the id of that frame if it is a call and none if it
// is a cancel, however the text is cut. (The scanner may give an id where the reader reads no
// frame at all: it reads the type and the id alone, so that a call too large to read is refused
// on its id whatever else about it is wrong. It reads objects only, the form the server sends.)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/device/frames.hpp"
#include "src/device/oversized_call.hpp"

namespace {

namespace device = tellune::device;

std::optional<std::string> scanned_id(std::string_view text, std::size_t piece) {
  device::OversizedCall call;
  std::size_t at = 0;
  do {
    const std::string_view part = text.substr(at, piece);
    at += part.size();
    call.take(part, at == text.size());
  } while (at < text.size());
  return call.call_id();
}

bool is_array_form(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '[';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tellune::Result<device::ServerFrame> frame = device::read_server_frame(text);
  if (!frame || is_array_form(text))
    return 0;
  const device::CallFrame* call = std::get_if<device::CallFrame>(&*frame);
  if (call != nullptr && call->id.size() > device::kLongestCallId)
    return 0;
  const std::optional<std::string> read_id =
      call != nullptr ? std::optional<std::string>(call->id) : std::nullopt;
  for (const std::size_t piece : {size, std::size_t{1}, std::size_t{7}}) {
    if (scanned_id(text, piece) != read_id) {
      std::fprintf(stderr, "the scanner's id differs from the frame's (pieces of %zu): %.*s\n",
                   piece, static_cast<int>(size), text.data());
      std::abort();
    }
  }
  return 0;
}
