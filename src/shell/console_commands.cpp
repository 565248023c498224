#include "src/shell/console_commands.hpp"

#include <boost/json/string.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>

#include "framework/plugins/opener.hpp"
#include "src/app/app_services.hpp"
#include "src/app/navigation.hpp"
#include "src/app/start_page.hpp"
#include "tellune/build_config.hpp"

namespace tellune::shell {

Result<void> open_chat(const framework::App& app) {
  const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  return app::navigate_main(app, "/chat?new=" + id);
}

Result<void> change_server(const framework::App& app) {
  const std::optional<framework::Window> window = app.window("main");
  if (!window)
    return app::show_console(app);
  if (auto loaded = window->webview().navigate(app::local_start_page_url()); !loaded)
    return loaded;
  return app::bring_window_to_front(*window);
}

boost::asio::awaitable<Result<void>> open_docker_download(framework::App) {
  co_return co_await framework::open_url(std::string(build::kDockerSite) +
                                         "/products/docker-desktop/");
}

boost::asio::awaitable<Result<void>> open_accessibility_settings(framework::App) {
  co_return co_await framework::open_url(kAccessibilitySettings);
}

void spawn_screenshot_chat(const framework::App& app) {
  app::runtime_of(app).start_blocking([app] { say_through_blobby(app, kScreenshotUnavailable); });
}

void say_through_blobby(const framework::App& app, std::string_view text) {
  // One write, so that lines of concurrent writers do not interleave.
  const std::string line = "screenshot: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  app.emit_to("blobby", "desktop:say", boost::json::string(text));
}

}  // namespace tellune::shell
