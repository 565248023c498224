#include "framework/plugins/plugin_files.hpp"

#include <string>

#include "platform/durable_file.hpp"
#include "platform/file_io.hpp"

namespace tellune::framework {

Result<void> write_plugin_file(const std::filesystem::path& path, std::string_view contents,
                               Durability durability) {
  const platform::WriteResult<void> written = platform::replace_file(
      path, contents, {.mode = 0644, .flush = durability == Durability::kSurvivesCrash});
  if (!written)
    return fail("Cannot write " + path.string() + ": " +
                platform::system_message(written.error().error) + ".");
  return {};
}

}  // namespace tellune::framework
