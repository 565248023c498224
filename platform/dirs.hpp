#pragma once

// The folders the application keeps its files in, and the user's home folder.
//
// Per-user folders follow the XDG base-directory rules: a variable that is unset, empty or
// not absolute is ignored and the default under the home folder is used. The machine-wide
// program-data folder is fixed when the application is built and never taken from the
// environment, so that a launcher cannot hide an organisation's managed configuration.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tellune::platform {

// The application's identifier; the name of its folders inside the XDG folders.
inline constexpr std::string_view kAppIdentifier = "com.brisca.tellune";

// `HOME` when it is an absolute path, else the home folder of the password database.
Result<std::filesystem::path> home_dir();

// `$XDG_CONFIG_HOME/com.brisca.tellune` (default `~/.config/com.brisca.tellune`).
Result<std::filesystem::path> config_dir();

// `$XDG_DATA_HOME/com.brisca.tellune` (default `~/.local/share/com.brisca.tellune`).
Result<std::filesystem::path> data_dir();

// The folder for data that stays on this computer; on this host the same as `data_dir`.
Result<std::filesystem::path> local_data_dir();

// The machine-wide program-data folder (holds `managed.json`), fixed at build time. Test builds
// (TELLUNE_TEST_HOOKS) take `TELLUNE_TEST_PROGRAM_DATA_DIR` instead when it is an absolute path.
std::filesystem::path program_data_dir();

// `$XDG_RUNTIME_DIR`; an error when it is unset or not absolute (there is no safe default).
Result<std::filesystem::path> runtime_dir();

}  // namespace tellune::platform
