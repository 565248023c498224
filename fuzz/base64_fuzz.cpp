// Reads arbitrary bytes as base64 of every form. A text a form accepts is exactly what the
// encoder writes for the bytes it decodes to, so no two texts decode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const tellune::Base64Form form : {tellune::kBase64Standard, tellune::kBase64StandardUnpadded,
                                         tellune::kBase64Url, tellune::kBase64UrlUnpadded}) {
    const tellune::Result<std::string> decoded = tellune::base64_decode(input, form);
    if (!decoded)
      continue;
    if (tellune::base64_encode(*decoded, form) != input) {
      std::fprintf(stderr, "an accepted text is not the encoding of its bytes\n");
      std::abort();
    }
  }
  return 0;
}
