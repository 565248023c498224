#include "tools/tellune_dev/headless_app.hpp"

#include "src/shell/app_assembly.hpp"
#include "src/shell/app_context.hpp"

namespace tellune::dev {

Result<framework::App> assemble_headless(
    std::unique_ptr<framework::headless::HeadlessBackend> backend,
    const std::shared_ptr<async::Runtime>& runtime,
    std::shared_ptr<framework::HeadlessDialogs> dialogs) {
  auto context = shell::build_context();
  if (!context)
    return fail(context.error());
  return shell::assemble(std::move(backend),
                         {.config = std::move(context->config),
                          .runtime = runtime,
                          .dialogs = std::move(dialogs),
                          .left_out = {.global_shortcuts = true, .notifications = true}});
}

}  // namespace tellune::dev
