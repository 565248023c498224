#pragma once

// The files of the local server stack. Replacing one so that a reader, or the next start after
// a power cut, finds the old or the new contents whole: the bytes go to a temporary sibling,
// which is flushed to the disk, renamed over the file, and the folder is flushed so that the
// rename itself lasts. Reading one whole as text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune::local_stack {

enum class TemporaryFile {
  // The temporary file may exist from an earlier attempt; it is truncated.
  kReuse,
  // The temporary file must not exist (its name is unique); creating it fails otherwise.
  kNew,
};

// Writes `bytes` to `temporary` (in the folder of `file`), flushes and closes it, renames it
// over `file` and flushes the folder. A failed write or flush removes the temporary file; a
// failed creation or rename leaves everything as it was (the temporary file stays after a
// failed rename). Errors are the system's message alone ("No space left on device.").
Result<void> replace_file_durably(const std::filesystem::path& file,
                                  const std::filesystem::path& temporary, std::string_view bytes,
                                  TemporaryFile mode);

// A sibling of `file` named "{prefix}{uuid}.pending", unique to this write.
Result<std::filesystem::path> pending_sibling(const std::filesystem::path& file,
                                              std::string_view prefix);

// Replaces `to` by a copy of `from` as `replace_file_durably` does, through a unique pending
// sibling, so a failed copy leaves `to` as it was.
Result<void> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole bytes of `file`; none when it does not exist. Errors: the system's message.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& file);

// The whole text of `file`; none when it does not exist. Errors: the system's message, or "The
// file is not valid UTF-8.".
Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& file);

// The system's message for the error number `error`, as a sentence.
std::string system_message(int error);

}  // namespace tellune::local_stack
