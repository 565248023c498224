// Parses arbitrary bytes as a URL (alone and against a fixed base) and checks that the
// serialisation is a fixed point: parsing the href again gives the same href.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/url/url.hpp"

namespace {

void check_round_trip(const tellune::url::Url& url) {
  const tellune::Result<tellune::url::Url> again = tellune::url::Url::parse(url.href());
  if (!again || again->href() != url.href()) {
    std::fprintf(stderr, "href does not round-trip: %s -> %s\n", url.href().c_str(),
                 again ? again->href().c_str() : again.error().message.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tellune::url::Url base = *tellune::url::Url::parse("https://user:pw@h:8443/a/b?q#f");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const tellune::url::Url* against : {static_cast<const tellune::url::Url*>(nullptr), &base}) {
    const tellune::Result<tellune::url::Url> url = tellune::url::Url::parse(input, against);
    if (url)
      check_round_trip(*url);
  }
  return 0;
}
