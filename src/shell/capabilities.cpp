#include "src/shell/capabilities.hpp"

#include <iterator>
#include <string_view>

namespace tellune::shell {
namespace {

struct CapabilityFile {
  std::string_view name;
  std::string_view text;
};

constexpr CapabilityFile kFiles[] = {
#include "tellune/capability_files.inc"
};

}  // namespace

Result<std::vector<framework::Capability>> app_capabilities() {
  std::vector<framework::Capability> sets;
  for (const CapabilityFile& file : kFiles) {
    auto file_sets = framework::parse_capability_file(file.text);
    if (!file_sets)
      return fail("Cannot read capabilities/" + std::string(file.name) + ": " +
                  file_sets.error().message);
    std::ranges::move(*file_sets, std::back_inserter(sets));
  }
  return sets;
}

}  // namespace tellune::shell
