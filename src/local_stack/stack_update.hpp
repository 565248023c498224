#pragma once

// Moving a registered instance to the platform release this program carries. The running
// release is never moved backwards, and nothing is stopped before the new images are down. The
// app and worker are paused while a backup is made; only a complete backup lets the stack
// files switch to the new release. When the backup or the switch fails, the old release is
// started again; when the new release fails to start, the reply names the backup, since its
// database may already have been migrated.

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/instance_compose.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

inline constexpr char kBackupProgress[] =
    "Backing up the database, files and keys before applying the update.";
inline constexpr char kRestartProgress[] =
    "Restarting the updated workspace and checking its health.";

// The update's steps on the instance's written stack folder, for a caller that holds the
// operation lock and has made sure of the engine: the release check, the room, the update's
// compose file, the download, the room again, the backup between the database start and the
// pause, the switch of release, the start, the readiness wait and the session check. Reports
// "local:progress" to the window "main". Blocking.
Result<void> update_instance(const framework::App& app, const StackPlace& place,
                             const Instance& instance);

}  // namespace tellune::local_stack
