#pragma once

// Whether this computer has room for heavy local set-up work (a runtime download, an image
// pull) before any of it starts. The checks block on the file system, so callers run them on
// the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tellune::local_stack {

// 4 GiB.
inline constexpr std::uint64_t kRequiredFreeStorage = std::uint64_t{4} << 30;

// "Tellune needs at least {gigabytes} GB of {what} for local setup. Free up resources or connect
// to a company server, then retry."
std::string shortfall_message(std::uint64_t gigabytes, std::string_view what);

// Success when `available` bytes are at least `required`; otherwise the shortfall message for
// `required` in whole GiB of "free storage".
Result<void> require_free_storage(std::uint64_t available,
                                  std::uint64_t required = kRequiredFreeStorage);

// The bytes an unprivileged process may still write on the file system that holds `path` (a
// file or a folder), or "Could not determine available storage. Retry setup."
Result<std::uint64_t> available_storage(const std::filesystem::path& path);

// `require_free_storage` of what `available_storage` says of `path`.
Result<void> check_free_storage(const std::filesystem::path& path,
                                std::uint64_t required = kRequiredFreeStorage);

}  // namespace tellune::local_stack
