#pragma once

// Whole-file reads and whole writes, retried across interruptions and short transfers.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellune::platform {

// The bytes of the file at `path`; none when it (or a folder on its path) does not exist; the
// errno of any other failure.
std::expected<std::optional<std::string>, int> read_file_if_present(
    const std::filesystem::path& path);

// Writes all of `bytes` to `fd`; false with errno set when the system refused.
bool write_all(int fd, std::string_view bytes);

}  // namespace tellune::platform
