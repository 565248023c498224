#pragma once

// What a routine of the server may do in a folder of this computer: whether the folder grant,
// the device link's identity and the request's work context agree, whether the grant allows
// the operation, and what counts as an acceptable routine folder. Pure rules: no file is
// touched (the caller adds the checks that need the file system).

#include <optional>
#include <string>
#include <string_view>

#include "base/path_style.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "shell_core/claims.hpp"

namespace tellune::shell_core {

struct Operations {
  bool read = false;
  bool write = false;
  bool execute = false;
};

// The fields of a routine folder grant these rules read.
struct RoutineGrant {
  Uuid id;
  DeviceIdentity identity;
  Uuid organization_id;
  std::optional<Uuid> routine_id;  // present when the grant is bound to one routine
  std::string root;                // the approved folder
  Operations operations;
};

// The fields of a routine request's work context these rules read.
struct RoutineWorkContext {
  Uuid grant_id;
  Uuid organization_id;
  Uuid routine_id;
  Uuid user_id;
  Uuid device_id;
  Operations operations;
};

// Whether `operations` allow the device-link operation `operation` ("fs.read", "shell.run",
// …); "routine.check" always, unknown names never.
bool required_access(const Operations& operations, std::string_view operation);

// The folder normalised ("C:\Work\Repo", "/home/a/repo"), or why it cannot be a routine
// folder: not absolute, parent traversal, a network or device path (under POSIX rules, a
// leading "//"), no local drive.
Result<std::string> check_routine_folder(std::string_view path, PathStyle rules = kHostPathStyle);

// The requested path, unchanged, when the grant, the linked identity and the work context
// allow `operation` on it; otherwise the refusal.
Result<std::string> authorize_routine_folder(const RoutineGrant& grant,
                                             const DeviceIdentity& linked,
                                             const RoutineWorkContext& context,
                                             std::string_view path, std::string_view operation,
                                             PathStyle rules = kHostPathStyle);

}  // namespace tellune::shell_core
