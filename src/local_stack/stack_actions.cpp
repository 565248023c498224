#include "src/local_stack/stack_actions.hpp"

#include <boost/json/string.hpp>

namespace tellune::local_stack {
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

}  // namespace

// The Compose runs of an instance are not built yet.
Result<void> run_local_stack_operation(const framework::App&, const Instance&, StackMode) {
  return fail("Starting and stopping a local instance is not available yet.");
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

}  // namespace tellune::local_stack
