// Reads arbitrary bytes as what a second start hands over to the running copy.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/plugins/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tellune::framework::read_hand_over(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
