#include "src/app/page_load.hpp"

#include <cstdio>

#include "base/url/url.hpp"
#include "framework/app_pages.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_window.hpp"
#include "src/app/upward_hooks.hpp"

namespace tellune::app {
namespace {

constexpr std::string_view kReadinessPath = "/desktop/readiness";

// Both parts: a server run on this computer at "http://localhost:3000/" is a server page.
bool is_app_origin(const url::Url& page) {
  return page.scheme() == framework::kAppScheme && page.hostname() == framework::kAppHost;
}

// Whether `page` is of the saved server's origin (its readiness page too).
bool is_saved_server_page(std::string_view page, const std::optional<std::string>& saved_server) {
  if (!saved_server)
    return false;
  const auto parsed = url::Url::parse(page);
  const auto server = url::Url::parse(*saved_server);
  return parsed && server && parsed->origin() == server->origin();
}

}  // namespace

std::string console_window_title(std::string_view page,
                                 const std::optional<std::string>& saved_server) {
  const std::string plain = "Tellune";
  auto parsed = url::Url::parse(page);
  if (!parsed || is_app_origin(*parsed) || parsed->hostname().empty())
    return plain;
  if (saved_server) {
    if (auto server = url::Url::parse(*saved_server);
        server && server->origin() == parsed->origin())
      return plain;
  }
  return parsed->hostname() + " \u2014 " + plain;
}

bool is_local_page(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed)
    return false;
  if (is_app_origin(*parsed))
    return true;
  std::string path = parsed->pathname();
  while (path.ends_with('/'))
    path.pop_back();
  return path.ends_with(kReadinessPath);
}

void on_page_load(const framework::App& app, const framework::Webview& webview,
                  const std::string& url, framework::PageLoadPhase phase) {
  auto window = webview.window();
  if (!window)
    return;
  const settings::Settings saved = settings_of(app).load_settings().settings;
  if (auto titled = window->set_title(console_window_title(url, saved.server_url)); !titled)
    std::fprintf(stderr, "title: %s\n", titled.error().message.c_str());
  // Only now does the console show the server's page (the character keeps away from its
  // readiness page), and the companion windows, each a page of its own, wait until it is in.
  if (phase == framework::PageLoadPhase::kFinished && is_saved_server_page(url, saved.server_url))
    upward_hooks(app).console_server_page_loaded(app, *saved.server_url, saved);
  if (phase != framework::PageLoadPhase::kStarted)
    return;
  // A new console page has no element left to show a native tab in.
  upward_hooks(app).console_page_started(app);
  const bool local = is_local_page(url);
  if (local) {
    if (auto blobby = app.window("blobby")) {
      if (auto hidden = blobby->hide(); !hidden)
        std::fprintf(stderr, "hide blobby during setup: %s\n", hidden.error().message.c_str());
    }
  }
  if (auto applied =
          apply_window_appearance(*window, local, saved.appearance.mode, saved.appearance.look);
      !applied)
    std::fprintf(stderr, "appearance: %s\n", applied.error().message.c_str());
}

}  // namespace tellune::app
