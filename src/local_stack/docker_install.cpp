#include "src/local_stack/docker_install.hpp"

#include <atomic>
#include <memory>
#include <system_error>

#include "base/text.hpp"
#include "src/app/blocking_job.hpp"
#include "src/app/runtime_setup_marker.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/free_storage.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "src/local_stack/stack_files.hpp"

namespace tellune::local_stack {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Held for one preparation; let go on every way out of the command's body.
class PreparationGuard {
 public:
  static std::optional<PreparationGuard> try_take(const framework::App& app) {
    std::shared_ptr<std::atomic<bool>> held =
        app.state<PreparationLock>().lock_ignoring_poison()->held;
    if (held->exchange(true))
      return std::nullopt;
    return PreparationGuard(std::move(held));
  }
  PreparationGuard(PreparationGuard&& other) noexcept : held_(std::move(other.held_)) {}
  PreparationGuard(const PreparationGuard&) = delete;
  PreparationGuard& operator=(const PreparationGuard&) = delete;
  PreparationGuard& operator=(PreparationGuard&&) = delete;
  ~PreparationGuard() {
    if (held_)
      held_->store(false);
  }

 private:
  explicit PreparationGuard(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
  std::shared_ptr<std::atomic<bool>> held_;
};

// Writes the five bytes "setup", creating the marker's folder first.
Result<void> write_marker(const fs::path& marker) {
  std::error_code error;
  fs::create_directories(marker.parent_path(), error);
  if (error)
    return fail(
        full_sentence("Cannot create " + marker.parent_path().string() + ": " + error.message()));
  return replace_file_durably(marker, "setup");
}

asio::awaitable<Result<void>> write_marker_of(const framework::App& app) {
  Result<fs::path> marker = app::runtime_setup_marker(app);
  if (!marker)
    co_return fail(marker.error());
  // Named outside the co_await (see base/async/runtime.hpp).
  auto write = [path = *marker] { return write_marker(path); };
  co_return co_await app::run_blocking_job(app, std::move(write));
}

asio::awaitable<Result<void>> remove_marker_of(const framework::App& app) {
  const Result<std::filesystem::path> marker = app::runtime_setup_marker(app);
  if (!marker)
    co_return fail(marker.error());
  auto remove = [path = *marker] { return app::remove_runtime_setup_marker(path); };
  co_return co_await app::run_blocking_job(app, std::move(remove));
}

asio::awaitable<Result<void>> start_engine(const framework::App& app) {
  const EngineWait wait = preparation_limits(app).engine_wait;
  auto ensure = [app, wait] { return ensure_docker_running(app, wait); };
  co_return co_await app::run_blocking_job(app, std::move(ensure));
}

// The container desktop is installed: make sure the computer can run it, then start it.
asio::awaitable<Result<void>> prepare_installed(const framework::App& app) {
  Result<InstallOutcome> usable = co_await ensure_wsl(app);
  if (!usable)
    co_return fail(usable.error());
  if (usable->restart_required) {
    if (Result<void> marked = co_await write_marker_of(app); !marked)
      co_return marked;
    co_return fail(std::string(kRestartMessage));
  }
  if (Result<void> running = co_await start_engine(app); !running)
    co_return running;
  co_return co_await remove_marker_of(app);
}

// The container desktop is missing: install it, with the marker in place from before the
// installation until its engine answers.
asio::awaitable<Result<void>> prepare_missing(const framework::App& app) {
  const RuntimeInstaller installer = docker_desktop_installer();
  Result<fs::path> marker = app::runtime_setup_marker(app);
  if (!marker)
    co_return fail(marker.error());
  const fs::path folder = marker->parent_path();
  if (folder.empty())
    co_return fail("The local runtime has no data directory.");
  auto check_room = [folder,
                     required = preparation_limits(app).required_free_storage]() -> Result<void> {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
      return fail(full_sentence("Cannot create " + folder.string() + ": " + error.message()));
    return check_free_storage(folder, required);
  };
  if (Result<void> room = co_await app::run_blocking_job(app, std::move(check_room)); !room)
    co_return room;
  if (Result<void> marked = co_await write_marker_of(app); !marked)
    co_return marked;

  Result<InstallOutcome> installed = co_await install_container_runtime(app, installer);
  if (!installed) {
    // The installation's failure is the news; a marker that stays only repeats the offer.
    [[maybe_unused]] Result<void> removed = co_await remove_marker_of(app);
    co_return fail(installed.error());
  }
  if (installed->restart_required)
    co_return fail(std::string(kRestartMessage));
  if (Result<void> running = co_await start_engine(app); !running)
    co_return running;
  co_return co_await remove_marker_of(app);
}

}  // namespace

asio::awaitable<Result<void>> download_docker(framework::App app) {
  std::optional<PreparationGuard> guard = PreparationGuard::try_take(app);
  if (!guard)
    co_return fail("Preparation is already running.");
  if (docker_desktop_installed())
    co_return co_await prepare_installed(app);
  co_return co_await prepare_missing(app);
}

asio::awaitable<Result<void>> open_docker(framework::App app) {
  co_return co_await start_engine(app);
}

}  // namespace tellune::local_stack
