#pragma once

// Menus and tray icons on GTK 3: a model `Menu` becomes a `GtkMenu` that follows every later
// change of its items; tray icons are Ayatana AppIndicator icons, whose title mirrors the
// model's tooltip (the indicator has no tooltip of its own and no click). All GTK work happens
// on the main thread; calls from other threads are carried over to it.

#include <gtk/gtk.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/menu.hpp"
#include "framework/menu_backend.hpp"
#include "framework/tray.hpp"

namespace tellune::framework::gtk {

// The top-level widget of the application window labelled `label`, or null; a WindowLookup for
// GtkMenus. Main thread only.
GtkWidget* find_window_widget(const std::string& label);

// One rendered menu. Lives on the main thread.
class GtkMenuView {
 public:
  GtkMenuView(const Menu& menu, std::shared_ptr<const MenuChoices> choices);
  GtkMenuView(const GtkMenuView&) = delete;
  GtkMenuView& operator=(const GtkMenuView&) = delete;
  ~GtkMenuView();

  GtkMenu* widget() const { return GTK_MENU(menu_); }

 private:
  GtkWidget* build(const std::vector<MenuEntry>& entries);
  GtkWidget* build_item(const MenuItem& item);

  std::shared_ptr<const MenuChoices> choices_;
  std::vector<MenuSubscription> subscriptions_;
  GtkAccelGroup* accels_;
  GtkWidget* menu_;
};

// Lives as long as the application: the pop-ups it shows are let go from the main loop.
class GtkMenus final : public TrayBackend, public MenuBackend {
 public:
  // Finds the GTK window of a window label, for pop-ups; null when there is none.
  using WindowLookup = std::function<GtkWidget*(const std::string& label)>;

  GtkMenus(std::shared_ptr<const MenuChoices> choices, WindowLookup lookup);
  ~GtkMenus() override;

  Result<std::unique_ptr<TrayView>> create_tray(const TrayOptions& options) override;
  // Must be called on the main thread.
  Result<void> popup(const Menu& menu, const std::string& window_label) override;

  // What the indicator of a tray shows now, for inspection on the main thread: its GTK menu
  // (null when there is no such tray, or before the main loop has built it) and its title,
  // which mirrors the tooltip.
  GtkMenu* tray_menu(const std::string& tray_id) const;
  std::string tray_title(const std::string& tray_id) const;

  // Removes the folders of the tray icons' pictures, for a quit that ends the process without
  // unwinding. Main thread.
  void remove_icon_folders();

  struct Indicator;

 private:
  std::shared_ptr<const MenuChoices> choices_;
  WindowLookup lookup_;
  std::list<std::unique_ptr<GtkMenuView>> popups_;
  std::map<std::string, std::weak_ptr<Indicator>> indicators_;
};

}  // namespace tellune::framework::gtk
