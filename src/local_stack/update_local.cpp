#include "src/local_stack/update_local.hpp"

#include "src/app/app_dialogs.hpp"
#include "src/app/blocking_job.hpp"
#include "src/app/managed_config.hpp"
#include "src/local_stack/platform_release.hpp"
#include "src/local_stack/stack_actions.hpp"

namespace tellune::local_stack {
namespace {

Result<void> allowed(const framework::App& app, const Instance& instance) {
  if (std::optional<std::string> refused =
          app::managed_lock_notice(app, instance_loopback_url(instance)))
    return fail(*refused);
  return {};
}

}  // namespace

framework::ConsentDialog update_dialog(const Instance& instance) {
  return {.title = "Cập nhật không gian làm việc cục bộ?",
          .text = "Update " + instance.name + " to workspace version " +
                  std::string(kPlatformRelease) +
                  "? A backup of the database, files and keys is saved before applying the "
                  "update. The workspace restarts and is briefly unavailable. Finish any running "
                  "work first. This does not update the desktop app.",
          .kind = framework::MessageKind::kWarning,
          .allow_button = kUpdateButton,
          .refuse_button = framework::kCancelButton};
}

boost::asio::awaitable<Result<bool>> update_local(framework::App app, std::string instance_id) {
  Result<Instance> instance = find_local_instance(app, instance_id);
  if (!instance)
    co_return fail(instance.error());
  if (!instance->installed)
    co_return fail(kNotSetUp);
  if (Result<void> ok = allowed(app, *instance); !ok)
    co_return fail(ok.error());
  // Named before the co_await, where g++ 12 mishandles temporaries.
  framework::ConsentDialog dialog = update_dialog(*instance);
  const Result<bool> chosen = co_await app::ask_consent_answer(app, std::move(dialog));
  if (!chosen)
    co_return fail(chosen.error());
  if (!*chosen)
    co_return false;
  auto job = [app, instance = std::move(*instance)]() -> Result<void> {
    if (Result<void> ok = allowed(app, instance); !ok)
      return ok;
    return run_local_stack_operation(app, instance, StackMode::kUpdate);
  };
  if (Result<void> updated = co_await app::run_blocking_job(app, std::move(job)); !updated)
    co_return fail(updated.error());
  co_return true;
}

}  // namespace tellune::local_stack
