#include "src/app/navigation.hpp"

#include <array>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstdio>

#include "base/url/url.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_grant.hpp"
#include "src/app/console_window.hpp"
#include "src/app/start_page.hpp"

namespace tellune::app {
namespace {

constexpr std::array<std::string_view, 4> kPrefixedLanguages = {"en", "pl", "de", "tr"};

bool is_control_or_space(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

// The console address for `path` on `server`, refused unless it stays on the server's origin.
Result<url::Url> resolve_console_page(std::string_view path, const url::Url& server) {
  auto page = url::Url::parse(path, &server);
  if (!page)
    return fail(page.error());
  if (!(page->origin() == server.origin()))
    return fail(not_a_console_page(path));
  return page;
}

// A page still loading would drop a move made inside it, so only a loaded page counts.
bool shows_origin_of(const framework::Window& window, const url::Url& page) {
  if (const Result<bool> loading = window.webview().is_loading(); !loading || *loading)
    return false;
  const Result<std::string> shown = window.webview().url();
  if (!shown)
    return false;
  const auto parsed = url::Url::parse(*shown);
  return parsed && parsed->origin() == page.origin();
}

}  // namespace

bool is_console_path(std::string_view path) {
  return path.starts_with('/') && !path.starts_with("//") &&
         path.find('\\') == std::string_view::npos && path.find("://") == std::string_view::npos &&
         std::ranges::none_of(path, is_control_or_space);
}

std::string not_a_console_page(std::string_view path) {
  std::string shown;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown + " is not a page of the console.";
}

std::string navigation_script(std::string_view path) {
  const std::string quoted = boost::json::serialize(boost::json::string(path));
  return "window.__morvikNavigate ? window.__morvikNavigate(" + quoted + ") : location.assign(" +
         quoted + ")";
}

Result<void> navigate_main(const framework::App& app, std::string_view path) {
  if (!is_console_path(path))
    return fail(not_a_console_page(path));
  const std::optional<std::string> server = settings_of(app).load_settings().settings.server_url;
  if (!server || server->empty())
    return fail(kNoServer);
  auto base = url::Url::parse(*server);
  if (!base)
    return fail(base.error());
  auto page = resolve_console_page(path, *base);
  if (!page)
    return fail(page.error());
  // Idempotent; a start on an unreachable server left the server's pages without commands.
  if (auto granted = grant_console(app, *server); !granted)
    return granted;

  const std::optional<framework::Window> window = app.window("main");
  if (!window) {
    if (auto reachable = probe_before_opening(*base); !reachable)
      return reachable;
    auto created = create_main_window(app, page->href());
    if (!created)
      return fail(created.error());
    return {};
  }
  if (shows_origin_of(*window, *page)) {
    // The resolved path and query, never the raw text.
    if (auto moved = window->webview().eval(navigation_script(page->pathname() + page->search()));
        !moved)
      return moved;
  } else if (auto loaded = window->webview().navigate(page->href()); !loaded) {
    return loaded;
  }
  return bring_window_to_front(*window);
}

Result<void> bring_window_to_front(const framework::Window& window) {
  if (auto restored = window.unminimize(); !restored)
    return restored;
  if (auto shown = window.show(); !shown)
    return shown;
  return window.focus();
}

Result<void> open_local_update_page(const framework::App& app) {
  auto page = url::Url::parse(local_start_page_url());
  if (!page)
    return fail(page.error());
  page->set_search("local=update");
  if (auto shown = show_console(app); !shown)
    return shown;
  const std::optional<framework::Window> window = app.window("main");
  if (!window)
    return fail(kNoMainWindow);
  if (auto loaded = window->webview().navigate(page->href()); !loaded)
    return loaded;
  return bring_window_to_front(*window);
}

Result<void> open_chat_with_start(const framework::App& app, std::string_view start) {
  if (auto opened = navigate_main(app, "/chat"); !opened)
    return opened;
  app.emit_to("main", "desktop:start", boost::json::string(start));
  return {};
}

std::string readiness_connection_path(const std::optional<std::string>& language) {
  constexpr std::string_view kPath = "desktop/readiness?connection=1";
  if (language && std::ranges::find(kPrefixedLanguages, *language) != kPrefixedLanguages.end())
    return *language + "/" + std::string(kPath);
  return std::string(kPath);
}

}  // namespace tellune::app
