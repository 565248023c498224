#pragma once

// Menus and tray icons without a screen: trays are kept as their model, pop-ups are recorded,
// and a test or tellune-dev acts as the person by choosing an item by id.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/menu.hpp"
#include "framework/menu_backend.hpp"
#include "framework/tray.hpp"

namespace tellune::framework {

struct PopupRecord {
  std::string window_label;
  Menu menu;
};

class HeadlessMenus final : public TrayBackend, public MenuBackend {
 public:
  explicit HeadlessMenus(std::shared_ptr<const MenuChoices> choices);

  Result<std::unique_ptr<TrayView>> create_tray(const TrayOptions& options) override;
  Result<void> popup(const Menu& menu, const std::string& window_label) override;

  // Chooses the item `item_id` of a menu as a click would: of the tray `tray_id`'s current
  // menu, or of the last pop-up when `tray_id` is empty. Fails when no such item is shown or it
  // is disabled.
  Result<void> choose(const std::string& tray_id, const std::string& item_id) const;

  std::vector<PopupRecord> popups() const;

  // The menu a tray shows, shared by its view and the lookup of `choose`.
  struct Shown;

 private:
  std::shared_ptr<const MenuChoices> choices_;
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Shown>> trays_;
  std::vector<PopupRecord> popups_;
};

}  // namespace tellune::framework
