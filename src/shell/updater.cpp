#include "src/shell/updater.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "tellune/build_config.hpp"

namespace tellune::shell {

framework::NoticeDialog no_auto_update_notice() {
  return {.title = kNoAutoUpdateTitle,
          .text = std::string("Bản ứng dụng này chưa bật tự cập nhật. Khi có bản mới, hãy tải bộ "
                              "cài mới từ ") +
                  build::kMakerSite + ".",
          .kind = framework::MessageKind::kInfo};
}

boost::asio::awaitable<Result<void>> check_for_update(framework::App app) {
  app::show_notice(app, no_auto_update_notice());
  co_return Result<void>();
}

boost::asio::awaitable<void> update_task(framework::App app) {
  const Result<void> checked = co_await check_for_update(app);
  if (!checked) {
    app::show_notice(app, {.title = kUpdateFailedTitle,
                           .text = checked.error().message,
                           .kind = framework::MessageKind::kInfo});
  }
}

void spawn_update_task(const framework::App& app) {
  boost::asio::co_spawn(app::runtime_of(app).executor(), update_task(app), boost::asio::detached);
}

}  // namespace tellune::shell
