#pragma once

// The backup an update makes before it changes an instance's release: the deployment keys and
// compose files, a dump of the database and an archive of the uploaded media, in a folder of
// its own under the stack folder's "backups". The application never restores or deletes one.

#include <chrono>
#include <filesystem>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/instance_compose.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

struct BackupLimits {
  // How long each of the two commands (the dump and the media archive) may run.
  std::chrono::seconds per_command = std::chrono::minutes(30);
};

// Makes a finished backup of the instance (its database running, its app and worker stopped)
// and returns its folder; on any failure no backup folder is left. Blocking.
Result<std::filesystem::path> back_up_workspace(const framework::App& app, const StackPlace& place,
                                                const Instance& instance, BackupLimits limits = {});

}  // namespace tellune::local_stack
