// Reads arbitrary bytes as a message from the local browser's DevTools socket, as the answer
// awaited for a command.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/browsers/devtools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{9007199254740993}})
    (void)tellune::browsers::read_devtools_message(message, id);
  return 0;
}
