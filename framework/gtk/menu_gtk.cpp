#include "framework/gtk/menu_gtk.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "framework/accelerator.hpp"
#include "framework/gtk/gtk_main_thread.hpp"
#include "framework/plugins/atomic_file.hpp"
#include "framework/plugins/xdg.hpp"

namespace tellune::framework::gtk {
namespace {

GdkModifierType gdk_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & kModShift)
    mask |= GDK_SHIFT_MASK;
  if (modifiers & kModControl)
    mask |= GDK_CONTROL_MASK;
  if (modifiers & kModAlt)
    mask |= GDK_MOD1_MASK;
  if (modifiers & kModSuper)
    mask |= GDK_SUPER_MASK;
  if (modifiers & kModAltGr)
    mask |= GDK_MOD5_MASK;
  return static_cast<GdkModifierType>(mask);
}

// Brings one widget in line with its item's current state.
void apply_state(GtkWidget* widget, const MenuItemState& state) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget), state.label.c_str());
  gtk_widget_set_sensitive(widget, state.enabled);
  if (GTK_IS_CHECK_MENU_ITEM(widget))
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), state.checked);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
  if (!GTK_IS_ACCEL_LABEL(label))
    return;
  // Items only ever hold accelerators that parse.
  const auto accelerator =
      state.accelerator ? parse_accelerator(*state.accelerator) : fail("no accelerator");
  if (accelerator)
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label),
                              gdk_keyval_from_name(accelerator->keysym.c_str()),
                              gdk_modifiers(accelerator->modifiers));
  else
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), 0, static_cast<GdkModifierType>(0));
}

struct ItemBinding {
  MenuItem item;
  std::shared_ptr<const MenuChoices> choices;
  // Set while the widget is brought in line with the model, when GTK's own toggling is not a
  // person's click.
  bool syncing = false;
};

}  // namespace

GtkMenuView::GtkMenuView(const Menu& menu, std::shared_ptr<const MenuChoices> choices)
    : choices_(std::move(choices)), menu_(build(menu.entries)) {
  g_object_ref_sink(menu_);
}

GtkMenuView::~GtkMenuView() {
  subscriptions_.clear();
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

GtkWidget* GtkMenuView::build(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : entries) {
    GtkWidget* widget = nullptr;
    if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
      widget = build_item(*item);
    } else if (std::holds_alternative<MenuSeparator>(entry.value)) {
      widget = gtk_separator_menu_item_new();
    } else {
      const auto& submenu = std::get<Submenu>(entry.value);
      widget = gtk_menu_item_new_with_label(submenu.label.c_str());
      gtk_widget_set_sensitive(widget, submenu.enabled);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(submenu.entries));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

GtkWidget* GtkMenuView::build_item(const MenuItem& item) {
  GtkWidget* widget = item.kind() == MenuItemKind::kCheck ? gtk_check_menu_item_new_with_label("")
                                                          : gtk_menu_item_new_with_label("");
  auto* binding = new ItemBinding{item, choices_};
  binding->syncing = true;
  apply_state(widget, item.state());
  binding->syncing = false;
  g_object_set_data_full(G_OBJECT(widget), "tellune-menu-item", binding,
                         [](gpointer data) { delete static_cast<ItemBinding*>(data); });
  g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer data) {
                     auto* binding = static_cast<ItemBinding*>(data);
                     if (binding->syncing)
                       return;
                     // GTK has flipped a check item already; the model flips it in `choose`
                     // and the listener below puts the same value back.
                     binding->choices->choose(binding->item);
                     binding->syncing = true;
                     apply_state(GTK_WIDGET(widget), binding->item.state());
                     binding->syncing = false;
                   }),
                   binding);

  // The widget may be gone by the time a change made on another thread reaches the main loop.
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), widget);
  subscriptions_.push_back(item.on_change([weak, item] {
    run_on_main([weak, item] {
      auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(weak.get()));
      if (widget == nullptr)
        return;
      auto* binding =
          static_cast<ItemBinding*>(g_object_get_data(G_OBJECT(widget), "tellune-menu-item"));
      binding->syncing = true;
      apply_state(widget, item.state());
      binding->syncing = false;
      g_object_unref(widget);
    });
  }));
  return widget;
}

struct GtkMenus::Indicator {
  AppIndicator* indicator = nullptr;
  std::unique_ptr<GtkMenuView> menu;
  std::filesystem::path icon_dir;
  int icon_serial = 0;

  ~Indicator() {
    if (indicator != nullptr)
      g_object_unref(indicator);
    std::error_code ec;
    if (!icon_dir.empty())
      std::filesystem::remove_all(icon_dir, ec);
  }
};

namespace {

class GtkTrayView final : public TrayView {
 public:
  GtkTrayView(std::shared_ptr<GtkMenus::Indicator> indicator,
              std::shared_ptr<const MenuChoices> choices)
      : indicator_(std::move(indicator)), choices_(std::move(choices)) {}

  ~GtkTrayView() override {
    run_on_main([indicator = std::move(indicator_)]() mutable { indicator.reset(); });
  }

  void show_menu(const Menu& menu) override {
    run_on_main([indicator = indicator_, choices = choices_, menu] {
      auto view = std::make_unique<GtkMenuView>(menu, choices);
      app_indicator_set_menu(indicator->indicator, view->widget());
      indicator->menu = std::move(view);
    });
  }

  void show_tooltip(const std::string& tooltip) override {
    run_on_main([indicator = indicator_, tooltip] {
      app_indicator_set_title(indicator->indicator, tooltip.c_str());
    });
  }

  void show_icon(const std::vector<std::uint8_t>& png) override {
    run_on_main([indicator = indicator_, png] { set_icon(*indicator, png); });
  }

  // The indicator takes a file, and caches by name: every picture gets a new name.
  static void set_icon(GtkMenus::Indicator& indicator, const std::vector<std::uint8_t>& png) {
    if (png.empty() || indicator.icon_dir.empty())
      return;
    const auto file =
        indicator.icon_dir / ("icon-" + std::to_string(++indicator.icon_serial) + ".png");
    if (!replace_file(file,
                      std::string_view(reinterpret_cast<const char*>(png.data()), png.size())))
      return;
    app_indicator_set_icon_full(indicator.indicator, file.c_str(), "");
  }

 private:
  std::shared_ptr<GtkMenus::Indicator> indicator_;
  std::shared_ptr<const MenuChoices> choices_;
};

}  // namespace

GtkMenus::GtkMenus(std::shared_ptr<const MenuChoices> choices, WindowLookup lookup)
    : choices_(std::move(choices)), lookup_(std::move(lookup)) {}

GtkMenus::~GtkMenus() = default;

void GtkMenus::remove_icon_folders() {
  for (const auto& [id, weak] : indicators_) {
    if (const std::shared_ptr<Indicator> indicator = weak.lock()) {
      std::error_code ec;
      if (!indicator->icon_dir.empty())
        std::filesystem::remove_all(indicator->icon_dir, ec);
      indicator->icon_dir.clear();
    }
  }
}

Result<std::unique_ptr<TrayView>> GtkMenus::create_tray(const TrayOptions& options) {
  auto indicator = std::make_shared<Indicator>();
  if (auto runtime = xdg::runtime_dir()) {
    std::string dir = (*runtime / "tellune-tray-XXXXXX").string();
    if (::mkdtemp(dir.data()) != nullptr)
      indicator->icon_dir = dir;
  }
  indicator->indicator = app_indicator_new(options.id.c_str(), "application-x-executable",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator->indicator == nullptr)
    return fail("Cannot create the tray icon " + options.id + ".");
  app_indicator_set_status(indicator->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(indicator->indicator, options.tooltip.c_str());
  GtkTrayView::set_icon(*indicator, options.icon_png);
  indicator->menu = std::make_unique<GtkMenuView>(options.menu, choices_);
  app_indicator_set_menu(indicator->indicator, indicator->menu->widget());
  indicators_[options.id] = indicator;
  return std::make_unique<GtkTrayView>(std::move(indicator), choices_);
}

Result<void> GtkMenus::popup(const Menu& menu, const std::string& window_label) {
  GtkWidget* window = lookup_ ? lookup_(window_label) : nullptr;
  GdkWindow* surface = window != nullptr ? gtk_widget_get_window(window) : nullptr;
  if (surface == nullptr)
    return fail("There is no window " + window_label + " to show the menu over.");
  auto& view = popups_.emplace_back(std::make_unique<GtkMenuView>(menu, choices_));
  const auto self = std::prev(popups_.end());
  gtk_menu_attach_to_widget(view->widget(), window, nullptr);

  // The menu is let go once it has closed; the idle step lets a chosen item's activation run
  // first.
  struct Closing {
    GtkMenus* menus;
    std::list<std::unique_ptr<GtkMenuView>>::iterator view;
    bool scheduled = false;
  };
  g_signal_connect_data(
      view->widget(), "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
        auto* closing = static_cast<Closing*>(data);
        if (std::exchange(closing->scheduled, true))
          return;
        g_idle_add(
            [](gpointer data) {
              auto* closing = static_cast<Closing*>(data);
              closing->menus->popups_.erase(closing->view);
              delete closing;
              return G_SOURCE_REMOVE;
            },
            new Closing(*closing));
      }),
      new Closing{this, self}, [](gpointer data, GClosure*) { delete static_cast<Closing*>(data); },
      static_cast<GConnectFlags>(0));

  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  int x = 0, y = 0;
  gdk_window_get_device_position(surface, gdk_seat_get_pointer(seat), &x, &y, nullptr);
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(view->widget(), surface, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  return {};
}

GtkMenu* GtkMenus::tray_menu(const std::string& tray_id) const {
  const auto found = indicators_.find(tray_id);
  const auto indicator = found == indicators_.end() ? nullptr : found->second.lock();
  return indicator && indicator->menu ? indicator->menu->widget() : nullptr;
}

std::string GtkMenus::tray_title(const std::string& tray_id) const {
  const auto found = indicators_.find(tray_id);
  const auto indicator = found == indicators_.end() ? nullptr : found->second.lock();
  const char* title = indicator ? app_indicator_get_title(indicator->indicator) : nullptr;
  return title != nullptr ? title : "";
}

}  // namespace tellune::framework::gtk
