// Reads arbitrary bytes as a frame from the server. A frame that is read writes out to a text
// that reads back to the same frame.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "src/device/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const tellune::Result<tellune::device::ServerFrame> frame =
      tellune::device::read_server_frame(input);
  if (!frame)
    return 0;
  const std::string text = tellune::json::write(*frame);
  const tellune::Result<tellune::device::ServerFrame> again =
      tellune::device::read_server_frame(text);
  if (!again || tellune::json::write(*again) != text) {
    std::fprintf(stderr, "a frame does not read back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
