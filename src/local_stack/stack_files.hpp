#pragma once

// The files of the local server stack, with the stack's error texts (the system's message as a
// sentence): replacing one through the platform's durable writer, so that a reader, or the
// next start after a power cut, finds the old or the new contents whole; reading one whole, as
// bytes or as UTF-8 text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune::local_stack {

// Replaces `file` by `bytes`, creating its folder when missing; a failure leaves `file` as it
// was and no temporary behind. Errors are the system's message alone ("No space left on
// device.").
Result<void> replace_file_durably(const std::filesystem::path& file, std::string_view bytes);

// Replaces `to` by a copy of `from` as `replace_file_durably` does.
Result<void> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole bytes of `file`; none when it does not exist. Errors: the system's message.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& file);

// The whole text of `file`; none when it does not exist. Errors: the system's message, or "The
// file is not valid UTF-8.".
Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& file);

// The system's message for the error number `error`, as a sentence.
std::string system_message(int error);

}  // namespace tellune::local_stack
