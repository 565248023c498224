#pragma once

// A call frame too large for the link to read whole. The socket gives such a message in pieces
// instead of ending the connection (platform::websocket, `oversized_in_pieces`); the call's
// `id` is picked out of them as they arrive, so that the call is refused on its own id while
// the link and every other call go on. Nothing of the message is kept but its `id`.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/device/frames.hpp"

namespace tellune::device {

// The largest message the link reads whole. The largest call that local work admits by its own
// limits is a service request, whose body may be 16 MiB of base64 before the service proxy
// refuses it with its own "The local request is too large."; its headers and the frame around
// it are small. A file write has no size of its own: up to 24 MiB of data fits here. Twice the
// largest body keeps every admitted call readable, and a frame larger than this is refused.
inline constexpr std::size_t kDeviceMessageLimit = 32 * 1024 * 1024;
inline constexpr std::string_view kCallTooLarge =
    "The call is larger than the 32 MiB this computer accepts over its link.";

// Longer than any id a server gives; a call whose id is longer is not held, and goes unanswered
// when it is too large to read whole.
inline constexpr std::size_t kLongestCallId = 4096;

// The id of a call frame read whole, by the same rules: none when the text is no call frame
// with one string `id` (and one `type`), whatever else about it cannot be read.
std::optional<std::string> call_frame_id(std::string_view text);

class OversizedCall {
 public:
  OversizedCall();
  ~OversizedCall();
  OversizedCall(const OversizedCall&) = delete;
  OversizedCall& operator=(const OversizedCall&) = delete;

  // The next piece of the message; `last` when it ends the message.
  void take(std::string_view piece, bool last);

  // Once the last piece is in: the refusal of the call, or none when the message was no
  // readable call frame (not JSON, a cancel, no `id` or an `id` given twice), which the link
  // ignores as it ignores any unreadable frame.
  std::optional<ResultFrame> refusal() const;
  // The id that refusal() answers on, by the same rules.
  std::optional<std::string> call_id() const;

 private:
  struct Scan;
  std::unique_ptr<Scan> scan_;
};

}  // namespace tellune::device
