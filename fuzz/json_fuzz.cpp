// Reads arbitrary bytes with the strict JSON reader. Writing out a value it accepts gives a
// text the reader takes back to the same value, and that text is a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const tellune::Result<boost::json::value> value = tellune::json::read<boost::json::value>(input);
  if (!value)
    return 0;
  const std::string text = tellune::json::write(*value);
  const tellune::Result<boost::json::value> again = tellune::json::read<boost::json::value>(text);
  if (!again || *again != *value || tellune::json::write(*again) != text) {
    std::fprintf(stderr, "the written text does not read back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
