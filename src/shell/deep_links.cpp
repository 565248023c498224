#include "src/shell/deep_links.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "shell_core/sign_in.hpp"
#include "src/app/app_services.hpp"
#include "src/app/navigation.hpp"
#include "src/app/plugins.hpp"
#include "src/app/start_page.hpp"
#include "src/companion/quick_ask.hpp"

namespace tellune::shell {
namespace {

struct WidgetPath {
  std::string_view path;
  // The console path it opens; none for the quick-ask panel.
  std::optional<std::string_view> console_path;
};

constexpr std::array<WidgetPath, 4> kWidgetPaths = {{
    {"/chat", "/chat"},
    {"/inbox", "/inbox"},
    {"/activity", "/runs"},
    {"/quick-ask", std::nullopt},
}};

void write_line(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(text.size()), text.data());
}

const WidgetPath* widget_path(const url::Url& link) {
  // A literal "?" or "#" in the serialisation starts a query or a fragment, even an empty one.
  if (link.scheme() != "morvik" || link.hostname() != "widget" || !link.username().empty() ||
      !link.password().empty() || !link.port().empty() ||
      link.href().find_first_of("?#") != std::string::npos)
    return nullptr;
  for (const WidgetPath& widget : kWidgetPaths) {
    if (link.pathname() == widget.path)
      return &widget;
  }
  return nullptr;
}

std::optional<url::Url> saved_server_unrepaired(const framework::App& app) {
  auto settings = app::settings_of(app).load_settings_unrepaired();
  if (!settings || !settings->server_url)
    return std::nullopt;
  auto server = url::Url::parse(*settings->server_url);
  return server ? std::optional<url::Url>(std::move(*server)) : std::nullopt;
}

void finish_sign_in(const framework::App& app, const shell_core::AcceptedCallback& accepted) {
  constexpr std::string_view kPrefix = "Could not finish signing in: ";
  if (auto kept = shell_core::store_sign_in_proof(app::sign_in_proof_of(app), accepted.console_url,
                                                  accepted.secret);
      !kept) {
    write_line(kPrefix, kept.error().message);
    return;
  }
  const std::optional<framework::Window> main = app.window("main");
  if (!main)
    return;
  if (auto led = main->webview().navigate(accepted.console_url.href()); !led) {
    write_line(kPrefix, led.error().message);
    return;
  }
  (void)main->focus();
}

}  // namespace

Result<bool> route_deep_link(const framework::App& app, const url::Url& link) {
  const WidgetPath* widget = widget_path(link);
  if (widget == nullptr)
    return false;
  const settings::Settings settings = app::settings_of(app).load_settings_or_default();
  Result<void> acted;
  if (!settings.server_url || settings.server_url->empty())
    acted = app::show_console(app);
  else if (widget->console_path)
    acted = app::navigate_main(app, *widget->console_path);
  else
    acted = companion::focus_quick_ask(app, settings.server_url, settings.appearance);
  if (!acted)
    return fail(acted.error());
  return true;
}

void handle_deep_links(const framework::App& app, const std::vector<std::string>& links) {
  // The event is a list of addresses; one that is not makes the whole event unreadable.
  std::vector<url::Url> parsed;
  for (const std::string& text : links) {
    auto link = url::Url::parse(text);
    if (!link)
      return;
    parsed.push_back(std::move(*link));
  }
  for (const url::Url& link : parsed) {
    auto routed = route_deep_link(app, link);
    if (!routed) {
      write_line("widget: ", routed.error().message);
      return;
    }
    if (*routed)
      return;
  }
  const std::optional<url::Url> server = saved_server_unrepaired(app);
  for (const std::string& text : links) {
    if (auto accepted =
            shell_core::accept_auth_callback(app::pending_sign_in_of(app), server, text)) {
      finish_sign_in(app, *accepted);
      return;
    }
  }
}

void route_start_links(const framework::App& app) {
  const std::optional<std::vector<std::string>> links = app::plugins_of(app).deep_links->current();
  if (!links)
    return;
  for (const std::string& text : *links) {
    auto link = url::Url::parse(text);
    if (!link)
      continue;
    if (auto routed = route_deep_link(app, *link); !routed)
      write_line("widget launch: ", routed.error().message);
  }
}

}  // namespace tellune::shell
