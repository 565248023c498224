#include "src/app/tray_texts.hpp"

namespace tellune::app {
namespace {

constexpr std::string_view kBusySuffix = " - an agent is working on this computer";

// Changes the kept state and shows the text under the state's lock, so that two racing
// changes reach the tray in the order they were made.
template <typename Change>
void change_tooltip(const framework::App& app, Change&& change) {
  const std::optional<framework::TrayIcon> tray = find_tray(app);
  framework::Managed<TrayTooltip>* state = app.try_state<TrayTooltip>();
  if (!tray || state == nullptr)
    return;
  auto held = state->lock_ignoring_poison();
  change(*held);
  tray->set_tooltip(tray_tooltip_text(*held));
}

}  // namespace

std::string tray_tooltip_text(const TrayTooltip& tooltip) {
  std::string text = kIdleTooltip;
  if (tooltip.count)
    text += " (" + std::to_string(*tooltip.count) + ")";
  if (tooltip.busy)
    text += kBusySuffix;
  return text;
}

std::optional<framework::TrayIcon> find_tray(const framework::App& app) {
  framework::Managed<AppMenus>* menus = app.try_state<AppMenus>();
  if (menus == nullptr)
    return std::nullopt;
  const std::shared_ptr<framework::Trays> trays = menus->lock_ignoring_poison()->trays;
  return trays ? trays->find(kTrayId) : std::nullopt;
}

Result<void> set_tray_badge(const framework::App& app, bool show, std::uint32_t count) {
  change_tooltip(app, [&](TrayTooltip& tooltip) {
    tooltip.count = show ? std::optional<std::uint32_t>(count) : std::nullopt;
  });
  return {};
}

void set_tray_busy(const framework::App& app, bool busy) {
  change_tooltip(app, [&](TrayTooltip& tooltip) { tooltip.busy = busy; });
}

}  // namespace tellune::app
