// Reads arbitrary bytes as the settings file. Settings that are read write out to a text that
// reads back to the same settings.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const tellune::Result<tellune::settings::Settings> settings =
      tellune::settings::read_settings(input);
  if (!settings)
    return 0;
  const std::string text = tellune::settings::write_settings(*settings);
  const tellune::Result<tellune::settings::Settings> again = tellune::settings::read_settings(text);
  if (!again || *again != *settings) {
    std::fprintf(stderr, "settings do not read back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
