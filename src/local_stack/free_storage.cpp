#include "src/local_stack/free_storage.hpp"

#include <string>

namespace tellune::local_stack {

std::string shortfall_message(std::uint64_t gigabytes, std::string_view what) {
  return "Tellune needs at least " + std::to_string(gigabytes) + " GB of " + std::string(what) +
         " for local setup. Free up resources or connect to a company server, then retry.";
}

Result<void> require_free_storage(std::uint64_t available, std::uint64_t required) {
  if (available < required)
    return fail(shortfall_message(required >> 30, "free storage"));
  return {};
}

Result<void> check_free_storage(const std::filesystem::path& path, std::uint64_t required) {
  Result<std::uint64_t> available = available_storage(path);
  if (!available)
    return fail(available.error());
  return require_free_storage(*available, required);
}

}  // namespace tellune::local_stack
