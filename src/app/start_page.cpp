#include "src/app/start_page.hpp"

#include <utility>

#include "base/async/blocking_call.hpp"
#include "framework/app_pages.hpp"
#include "platform/reachability.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_grant.hpp"
#include "src/app/console_window.hpp"
#include "src/app/navigation.hpp"

namespace tellune::app {

std::string local_start_page_url() {
  return framework::app_page_url("index.html");
}

std::string dashboard_url(const url::Url& server) {
  auto dashboard = url::Url::parse("dashboard", &server);
  return dashboard ? dashboard->href() : server.href();
}

Result<void> probe_before_opening(const url::Url& server) {
  const async::ScopedAllowBlocking kept;
  return platform::probe_server_reachable(server);
}

StartPage start_url(const std::optional<std::string>& server) {
  if (!server || server->empty())
    return StartPage{local_start_page_url(), true, std::nullopt};
  auto parsed = url::Url::parse(*server);
  if (!parsed)
    return StartPage{local_start_page_url(), true, parsed.error().message};
  if (auto probed = probe_before_opening(*parsed); !probed)
    return StartPage{local_start_page_url(), true, probed.error().message};
  return StartPage{dashboard_url(*parsed), false, std::nullopt};
}

Result<void> show_console(const framework::App& app) {
  if (auto window = app.window("main"))
    return bring_window_to_front(*window);
  const std::optional<std::string> server = settings_of(app).load_settings().settings.server_url;
  const StartPage page = start_url(server);
  // Idempotent; a start on an unreachable server left the server's pages without commands.
  if (!page.local) {
    if (auto granted = grant_console(app, *server); !granted)
      return granted;
  }
  keep_startup_notice(app, page.notice);
  auto created = create_main_window(app, page.url);
  if (!created)
    return fail(created.error());
  return {};
}

void keep_startup_notice(const framework::App& app, std::optional<std::string> text) {
  if (auto notice = app.state<StartupNotice>().lock())
    (*notice)->text = std::move(text);
}

std::optional<std::string> startup_notice(framework::Managed<StartupNotice>& state) {
  auto held = state.lock();
  if (!held)
    return std::nullopt;
  return std::exchange((*held)->text, std::nullopt);
}

}  // namespace tellune::app
