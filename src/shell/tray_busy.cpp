#include "src/shell/tray_busy.hpp"

namespace tellune::shell {

void set_tray_busy(const framework::App& app, bool busy) {
  framework::Managed<TrayIcons>* icons = app.try_state<TrayIcons>();
  if (icons == nullptr)
    return;
  const std::shared_ptr<framework::Trays> trays = icons->lock_ignoring_poison()->trays;
  if (!trays)
    return;
  if (std::optional<framework::TrayIcon> tray = trays->find(kTrayId))
    tray->set_tooltip(busy ? kBusyTooltip : kIdleTooltip);
}

}  // namespace tellune::shell
