#include "src/local_stack/workspace_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/async_process.hpp"
#include "platform/unique_fd.hpp"
#include "src/app/app_services.hpp"
#include "src/local_stack/stack_files.hpp"

namespace tellune::local_stack {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kCompleteText = "database, media and deployment keys\n";
// Run by the shell of the database container, so that the two variables come from that
// container's own environment.
constexpr std::string_view kDumpScript =
    R"(exec pg_dump -U "$POSTGRES_USER" -d "$POSTGRES_DB" --format=custom)";
constexpr std::string_view kCommandFailed =
    "Could not back up the local workspace. The update was not applied.";
constexpr std::string_view kTookTooLong =
    "The workspace backup took too long. The update was not applied.";
// Docker's diagnostics are read while a command runs, so that a full pipe never stops it, and
// dropped.
constexpr platform::OutputCap kNothingKept{};

// Flushes a file's contents, or a folder's entries, to storage.
Result<void> flush_to_storage(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0)
    return fail(system_message(errno));
  return {};
}

Result<void> copy_flushed(const fs::path& from_folder, const fs::path& to_folder,
                          std::string_view name) {
  std::error_code error;
  fs::copy_file(from_folder / name, to_folder / name, fs::copy_options::none, error);
  if (error)
    return fail(system_message(error.value()));
  return flush_to_storage(to_folder / name);
}

asio::awaitable<Result<void>> run_backup_command(platform::Command command,
                                                 std::chrono::seconds limit) {
  Result<platform::Child> started = platform::start_child(std::move(command));
  if (!started)
    co_return fail(full_sentence(started.error().message));
  // Dropping the child at the end of this run ends its whole process group.
  platform::AsyncChild child(co_await asio::this_coro::executor, std::move(*started));
  Result<platform::RunOutcome> outcome =
      co_await child.run_to_end(kNothingKept, kNothingKept, limit);
  if (!outcome)
    co_return fail(outcome.error());
  if (!outcome->status)
    co_return fail(std::string(kTookTooLong));
  if (outcome->err.error)
    co_return fail(system_message(outcome->err.error->value()));
  if (!outcome->status->success())
    co_return fail(std::string(kCommandFailed));
  co_return Result<void>{};
}

// Runs `command` with its standard output going into the new file `file`, flushed to storage
// once the command has succeeded.
Result<void> save_output(const framework::App& app, platform::Command command, const fs::path& file,
                         std::chrono::seconds limit) {
  platform::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out)
    return fail(system_message(errno));
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::file(std::move(out));
  command.err = platform::Stdio::pipe();
  Result<void> ran = asio::co_spawn(app::runtime_of(app).executor(),
                                    run_backup_command(std::move(command), limit), asio::use_future)
                         .get();
  if (!ran)
    return ran;
  return flush_to_storage(file);
}

Result<void> save_compose_output(const framework::App& app, const StackPlace& place,
                                 const Instance& instance, std::vector<std::string> args,
                                 const fs::path& file, std::chrono::seconds limit) {
  Result<platform::Command> command =
      instance_compose_command(app, place, instance, std::move(args));
  if (!command)
    return fail(command.error());
  return save_output(app, std::move(*command), file, limit);
}

// Everything of a backup inside its new folder `folder`, `complete` last: only once every other
// file and the folder itself are on storage, so that a power cut never leaves a backup marked
// complete whose files are missing or short.
Result<void> fill_backup(const framework::App& app, const StackPlace& place,
                         const Instance& instance, BackupLimits limits, const fs::path& folder) {
  for (std::string_view name : {".env", "docker-compose.yml", "docker-compose.desktop.yml"}) {
    if (Result<void> copied = copy_flushed(place.folder, folder, name); !copied)
      return copied;
  }
  if (Result<void> dumped = save_compose_output(
          app, place, instance, {"exec", "-T", "db", "sh", "-c", std::string(kDumpScript)},
          folder / "database.dump", limits.per_command);
      !dumped)
    return dumped;
  if (Result<void> archived =
          save_compose_output(app, place, instance,
                              {"run", "--rm", "--no-deps", "-T", "--entrypoint", "tar", "app",
                               "-czf", "-", "-C", "/app/media", "."},
                              folder / "media.tar.gz", limits.per_command);
      !archived)
    return archived;
  for (const fs::path& entries : {folder, folder.parent_path()}) {
    if (Result<void> flushed = flush_to_storage(entries); !flushed)
      return flushed;
  }
  return replace_file_durably(folder / "complete", kCompleteText);
}

}  // namespace

Result<fs::path> back_up_workspace(const framework::App& app, const StackPlace& place,
                                   const Instance& instance, BackupLimits limits) {
  Result<Uuid> name = Uuid::new_v4();
  if (!name)
    return fail(name.error());
  const fs::path backups = place.folder / "backups";
  const fs::path folder = backups / name->to_string();
  std::error_code error;
  fs::create_directories(backups, error);
  if (error)
    return fail(system_message(error.value()));
  // A folder of its own, never one that exists already: a failure removes it whole.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return fail(system_message(errno));
  if (Result<void> filled = fill_backup(app, place, instance, limits, folder); !filled) {
    fs::remove_all(folder, error);
    return fail(filled.error());
  }
  return folder;
}

}  // namespace tellune::local_stack
