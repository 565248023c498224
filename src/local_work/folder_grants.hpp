#pragma once

// The person's folder grants (the settings' `local_grants`) and the access modes: which folder
// the server's agents may work in, and how far. Each lookup reads the settings afresh, so a
// grant revoked a moment ago is never used.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/list_records.hpp"

namespace tellune::local_work {

// In order of increasing access: read_only < workspace_write < full_access.
using Mode = settings::Grant::Mode;

// The modes this computer can enforce, in order: "read_only", "full_access". It has no sandbox
// that could keep writes or commands inside a folder, so "workspace_write" is not among them.
std::vector<std::string> supported_mode_names();

// Refuses a mode this computer cannot enforce: "This computer cannot sandbox commands. Choose
// read only or full access.".
Result<void> check_mode_supported(Mode mode);

// The grant whose path is byte for byte `root` (no case folding, no separator or link
// normalisation) decides: its path when its mode reaches `mode`, else "You allowed less than
// that in {root}. Running an agent needs full access."; without one, "{root} is not a folder
// you allowed agents to work in.". Both refusals are "denied".
Result<std::string> find_folder_grant(const framework::App& app, std::string_view root, Mode mode);

// For folders agent sessions name: the exact grant of `path` if it has enough mode, else the
// first grant containing `path` (both made absolute, links left alone) whose mode reaches
// `mode`, answering the absolute `path`. Refusals ("denied"): "{path} is not a folder on this
// computer." (naming `path` as given), "You allowed less than that in {path}. Running an agent
// needs full access." and "{path} is not inside a folder you allowed agents to work in."
// (naming the absolute path).
Result<std::string> find_grant_for_path(const framework::App& app, std::string_view path,
                                        Mode mode);

}  // namespace tellune::local_work
