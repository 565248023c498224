#include "src/shell/companion_refresh.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include "src/app/console_grant.hpp"
#include "src/companion/companion_windows.hpp"
#include "src/companion/quick_ask.hpp"

namespace tellune::shell {
namespace {

struct CompanionPage {
  std::string_view label;
  std::string_view page;
};

// In the order they are moved.
constexpr std::array<CompanionPage, 2> kCompanionPages = {{
    {companion::kBlobbyLabel, "desktop/blobby"},
    {companion::kQuickAskLabel, "desktop/quick-ask"},
}};

void write_line(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(text.size()), text.data());
}

Result<void> move_companion(const framework::Window& window, const CompanionPage& companion,
                            const url::Url& server) {
  // Relative to the server, so that it lands under the address's own path.
  auto address = url::Url::parse(companion.page, &server);
  if (!address)
    return fail(address.error());
  if (companion.label == companion::kQuickAskLabel) {
    if (auto hidden = window.hide(); !hidden)
      return hidden;
  }
  return window.webview().navigate(address->href());
}

}  // namespace

Result<void> recreate_companion_windows(const framework::App& app, const url::Url& server) {
  for (const CompanionPage& companion : kCompanionPages) {
    const std::optional<framework::Window> window = app.window(companion.label);
    if (!window)
      continue;
    if (auto moved = move_companion(*window, companion, server); !moved)
      return moved;
  }
  for (const framework::Window& window : app.windows()) {
    if (!companion::is_extra_quick_ask_label(window.label()))
      continue;
    if (auto destroyed = window.destroy(); !destroyed)
      return destroyed;
  }
  return {};
}

void refresh_companion_windows(const framework::App& app, const std::string& server,
                               const settings::Settings& settings) {
  if (auto granted = app::grant_console(app, server); !granted) {
    write_line("console: ", granted.error().message);
    return;
  }
  if (auto synced = companion::sync_blobby_window(app, server, settings); !synced)
    write_line("blobby: ", synced.error().message);
  if (app.window(companion::kQuickAskLabel))
    return;
  if (auto created = companion::create_quick_ask_window(app, server, settings.appearance); !created)
    write_line("quick ask: ", created.error().message);
}

}  // namespace tellune::shell
