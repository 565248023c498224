#include "src/local_stack/stack_actions.hpp"

#include <boost/json/string.hpp>

#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/instance_compose.hpp"
#include "src/local_stack/operation_lock.hpp"
#include "src/local_stack/stack_folder.hpp"
#include "src/local_stack/stack_update.hpp"

namespace tellune::local_stack {

using namespace std::chrono_literals;

namespace {

const char* outcome_text(StackMode mode) {
  switch (mode) {
    case StackMode::kStart:
      return "Tellune is starting.";
    case StackMode::kStop:
      return "Tellune is stopped.";
    case StackMode::kUpdate:
      return "Tellune is up to date.";
  }
  return "";
}

// The docker tool and the completed stack folder; the engine is started first except for a
// stop, which must not bring up an engine only to stop a project on it.
Result<StackPlace> prepare_instance(const framework::App& app, const Instance& instance,
                                    StackMode mode) {
  if (mode != StackMode::kStop) {
    if (Result<void> running = ensure_docker_running(app); !running)
      return fail(running.error());
  }
  std::optional<std::filesystem::path> docker = find_docker_executable();
  if (!docker)
    return fail(kRuntimeNotInstalled);
  Result<std::filesystem::path> folder = write_stack_folder(app, instance);
  if (!folder)
    return fail(folder.error());
  return StackPlace{.docker = std::move(*docker), .folder = std::move(*folder)};
}

}  // namespace

Result<void> run_local_stack_operation(const framework::App& app, const Instance& instance,
                                       StackMode mode) {
  Result<LocalOperation> operation = try_local_operation(app);
  if (!operation)
    return fail(operation.error());
  Result<StackPlace> place = prepare_instance(app, instance, mode);
  if (!place)
    return fail(place.error());
  switch (mode) {
    case StackMode::kStart:
      return run_compose_step(
          app, *place, instance,
          {.args = {"up", "--detach"}, .action = "start Tellune", .timeout = 10min});
    case StackMode::kStop:
      return run_compose_step(app, *place, instance,
                              {.args = {"stop"}, .action = "stop Tellune", .timeout = 10min});
    case StackMode::kUpdate:
      break;
  }
  return update_instance(app, *place, instance);
}

Result<void> choose_managed_instance(const framework::App& app, StackMode mode) {
  auto instance = resolve_local_server(app);
  if (!instance)
    return fail(instance.error());
  if (!*instance)
    return fail(kNoManagedInstance);
  return run_local_stack_operation(app, **instance, mode);
}

void announce_stack_state(const framework::App& app, StackMode mode) {
  const Result<void> done = choose_managed_instance(app, mode);
  const std::string said = done ? outcome_text(mode) : done.error().message;
  app.emit_to("blobby", "desktop:say", boost::json::string(said));
}

Result<void> start_and_await_instance(const framework::App& app, const Instance& instance,
                                      ReadinessWait wait) {
  if (Result<void> started = run_local_stack_operation(app, instance, StackMode::kStart); !started)
    return started;
  return wait_instance_ready(app, instance, wait);
}

}  // namespace tellune::local_stack
