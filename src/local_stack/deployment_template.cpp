#include "src/local_stack/deployment_template.hpp"

#include <algorithm>

namespace tellune::local_stack {

std::string_view deployment_template() {
  const auto files = deployment_files();
  const auto found =
      std::ranges::find(files, std::string_view("docker-compose.yml"), &EmbeddedFile::path);
  // The build embeds the file; a build without it is broken, not a state to handle.
  return found == files.end() ? std::string_view() : found->bytes;
}

}  // namespace tellune::local_stack
