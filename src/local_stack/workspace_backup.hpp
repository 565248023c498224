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
// and returns its folder, `backups/{new uuid}` in the stack folder, holding `.env`,
// `docker-compose.yml`, `docker-compose.desktop.yml`, `database.dump` (PostgreSQL's custom
// format), `media.tar.gz` and, written last once the others are on storage, `complete`. On any
// failure no backup folder is left. Errors: the system's message (a missing file, a full disk),
// the compose command's, "The command could not start: {err}", "Could not back up the local
// workspace. The update was not applied." (a command failed) and "The workspace backup took too
// long. The update was not applied." (its command was ended). Blocking: for the update's job,
// never for a task of the runtime.
Result<std::filesystem::path> back_up_workspace(const framework::App& app, const StackPlace& place,
                                                const Instance& instance, BackupLimits limits = {});

}  // namespace tellune::local_stack
