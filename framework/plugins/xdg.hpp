#pragma once

// The per-user base folders of the XDG base-directory rules, read from the environment each
// time so that a test or a launcher can point them elsewhere.

#include <filesystem>

#include "base/result.hpp"

namespace tellune::framework::xdg {

// $XDG_CONFIG_HOME, or ~/.config when it is unset, empty or relative.
Result<std::filesystem::path> config_home();

// $XDG_DATA_HOME, or ~/.local/share when it is unset, empty or relative.
Result<std::filesystem::path> data_home();

// $XDG_RUNTIME_DIR when it names an absolute folder; otherwise a private folder of this user
// under the temporary folder, created with mode 0700 when missing and refused when another
// user owns it or others may enter it.
Result<std::filesystem::path> runtime_dir();

}  // namespace tellune::framework::xdg
