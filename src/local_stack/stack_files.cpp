#include "src/local_stack/stack_files.hpp"

#include <cerrno>

#include "base/text.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_io.hpp"

namespace tellune::local_stack {

std::string system_message(int error) {
  return full_sentence(platform::system_message(error));
}

Result<void> replace_file_durably(const std::filesystem::path& file, std::string_view bytes) {
  if (platform::WriteResult<void> written = platform::replace_file(file, bytes); !written)
    return fail(system_message(written.error().error));
  return {};
}

Result<void> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  Result<std::optional<std::string>> bytes = read_whole_file(from);
  if (!bytes)
    return fail(bytes.error());
  if (!*bytes)
    return fail(system_message(ENOENT));
  return replace_file_durably(to, **bytes);
}

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& file) {
  std::expected<std::optional<std::string>, int> bytes = platform::read_file_if_present(file);
  if (!bytes)
    return fail(system_message(bytes.error()));
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& file) {
  Result<std::optional<std::string>> text = read_whole_file(file);
  if (text && *text && !is_valid_utf8(**text))
    return fail("The file is not valid UTF-8.");
  return text;
}

}  // namespace tellune::local_stack
