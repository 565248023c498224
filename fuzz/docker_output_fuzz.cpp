// Reads arbitrary bytes as what the container tools print: an error stream to classify and to
// take pull progress from, the engine's memory, a release, and the engine's address.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/local_stack/docker_failure.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/platform_release.hpp"
#include "src/local_stack/runtime_resources.hpp"
#include "src/local_stack/stack_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace local_stack = tellune::local_stack;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)local_stack::classify_output(output);
  (void)local_stack::pull_progress_text(output);
  (void)local_stack::read_engine_memory(output);
  (void)local_stack::check_local_docker_host(output);
  if (const auto version = local_stack::parse_platform_version(output)) {
    if (!local_stack::check_platform_release(output, output)) {
      std::fprintf(stderr, "a release is newer than itself: %.*s\n", static_cast<int>(size),
                   output.data());
      std::abort();
    }
  }
  return 0;
}
