#include "src/shell/updater.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "tellune/build_config.hpp"

namespace tellune::shell {
namespace {

// Shows the box and returns at once; the person closes it whenever they like.
void show_without_waiting(const framework::App& app, framework::MessageDialog dialog) {
  framework::Managed<app::AppDialogs>* dialogs = app.try_state<app::AppDialogs>();
  if (dialogs == nullptr)
    return;
  const std::shared_ptr<framework::DialogBackend> backend =
      dialogs->lock_ignoring_poison()->backend;
  backend->show_message(std::move(dialog), [](std::optional<std::string>) {});
}

}  // namespace

framework::MessageDialog no_auto_update_notice() {
  return {.title = kNoAutoUpdateTitle,
          .text = std::string("Bản ứng dụng này chưa bật tự cập nhật. Khi có bản mới, hãy tải bộ "
                              "cài mới từ ") +
                  build::kMakerSite + ".",
          .kind = framework::MessageKind::kInfo,
          .buttons = {}};
}

boost::asio::awaitable<Result<void>> check_for_update(framework::App app) {
  show_without_waiting(app, no_auto_update_notice());
  co_return Result<void>();
}

boost::asio::awaitable<void> update_task(framework::App app) {
  const Result<void> checked = co_await check_for_update(app);
  if (!checked) {
    show_without_waiting(app, {.title = kUpdateFailedTitle,
                               .text = checked.error().message,
                               .kind = framework::MessageKind::kInfo,
                               .buttons = {}});
  }
}

void spawn_update_task(const framework::App& app) {
  boost::asio::co_spawn(app::runtime_of(app).executor(), update_task(app), boost::asio::detached);
}

}  // namespace tellune::shell
