#include "src/local_stack/stack_update.hpp"

#include "src/local_stack/deployment_template.hpp"
#include "src/local_stack/instance_readiness.hpp"
#include "src/local_stack/platform_release.hpp"
#include "src/local_stack/progress.hpp"
#include "src/local_stack/runtime_resources.hpp"
#include "src/local_stack/stack_files.hpp"
#include "src/local_stack/workspace_backup.hpp"

namespace tellune::local_stack {
namespace {

using namespace std::chrono_literals;

constexpr char kUpdateComposeFile[] = "docker-compose.update.yml";

// The carried template beside the instance's own compose file, replacing an earlier copy.
Result<void> write_update_compose_file(const std::filesystem::path& stack_dir) {
  const std::filesystem::path file = stack_dir / kUpdateComposeFile;
  return replace_file_durably(file, deployment_template());
}

ComposeStep restart_step(std::string action) {
  return {.args = {"up", "--detach"}, .action = std::move(action), .timeout = 10min};
}

// Brings the old release back after the backup or the switch of release failed with `failure`,
// and answers what the update fails with.
std::string restart_old_release(const framework::App& app, const StackPlace& place,
                                const Instance& instance, const std::string& failure) {
  Result<void> restarted =
      run_compose_step(app, place, instance, restart_step("restart the existing version"));
  return restarted ? failure : failure + " " + restarted.error().message;
}

// The backup, then the switch of the stack files to the carried release; the old release is
// started again when either fails, unless its .env could not be put back.
Result<std::filesystem::path> back_up_and_switch(const framework::App& app, const StackPlace& place,
                                                 const Instance& instance) {
  Result<std::filesystem::path> backup = back_up_workspace(app, place, instance);
  if (!backup)
    return fail(restart_old_release(app, place, instance, backup.error().message));
  auto switched = set_env_platform_version(place.folder, *backup, kPlatformRelease);
  if (switched)
    return backup;
  if (!switched.error().old_release_in_place)
    return fail(switched.error().message +
                " Tellune was not restarted, because its settings name the new release; its "
                "previous settings are saved in " +
                backup->string() + ".");
  return fail(restart_old_release(app, place, instance, switched.error().message));
}

}  // namespace

Result<void> update_instance(const framework::App& app, const StackPlace& place,
                             const Instance& instance) {
  Result<std::string> running = probe_platform_version(app, place, instance);
  if (!running)
    return fail(running.error());
  if (Result<void> older = check_platform_release(*running, kPlatformRelease); !older)
    return older;
  if (Result<void> room = check_runtime_resources(app, place.docker, place.folder); !room)
    return room;
  if (Result<void> written = write_update_compose_file(place.folder); !written)
    return written;
  if (Result<void> pulled =
          run_compose_step(app, place, instance,
                           {.args = {"--progress", "plain", "pull"},
                            .action = "download the update",
                            .timeout = 30min,
                            .progress = ProgressStep::kDownload,
                            .compose_file = kUpdateComposeFile,
                            .env = {{"MORVIK_VERSION", std::string(kPlatformRelease)}}});
      !pulled)
    return pulled;
  if (Result<void> room = check_runtime_resources(app, place.docker, place.folder); !room)
    return room;

  emit_local_progress(app, ProgressStep::kBackup, kBackupProgress);
  if (Result<void> database = run_compose_step(app, place, instance,
                                               {.args = {"up", "--detach", "--wait", "db"},
                                                .action = "start the database for its backup",
                                                .timeout = 10min});
      !database)
    return database;
  if (Result<void> paused = run_compose_step(app, place, instance,
                                             {.args = {"stop", "app", "worker"},
                                              .action = "pause Tellune before its backup",
                                              .timeout = 10min});
      !paused)
    return paused;
  Result<std::filesystem::path> backup = back_up_and_switch(app, place, instance);
  if (!backup)
    return fail(backup.error());

  emit_local_progress(app, ProgressStep::kRestart, kRestartProgress);
  if (Result<void> started =
          run_compose_step(app, place, instance, restart_step("start the updated Tellune"));
      !started)
    return fail(started.error().message +
                " A backup of the previous database, files and keys is "
                "saved in " +
                backup->string() + ". Retry the update; no database downgrade was attempted.");
  return wait_instance_ready(app, instance);
}

}  // namespace tellune::local_stack
