#include "framework/gtk/menu_gtk.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/accelerator.hpp"
#include "framework/app_icon.hpp"
#include "framework/gtk/gtk_main_thread.hpp"
#include "framework/plugins/plugin_files.hpp"
#include "framework/plugins/runtime_folder.hpp"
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

struct ItemBinding {
  ItemBinding(MenuItem item, std::shared_ptr<const MenuChoices> choices, GtkAccelGroup* accels)
      : item(std::move(item)), choices(std::move(choices)), accels(accels) {
    g_object_ref(accels);
  }
  ItemBinding(const ItemBinding&) = delete;
  ItemBinding& operator=(const ItemBinding&) = delete;
  ~ItemBinding() { g_object_unref(accels); }

  MenuItem item;
  std::shared_ptr<const MenuChoices> choices;
  // Holds the item's accelerator as GTK's accelerator closures, where the item's label and the
  // exported tray menu both read it; never attached to a window, so it activates nothing.
  GtkAccelGroup* accels;
  guint accel_key = 0;
  GdkModifierType accel_mods = static_cast<GdkModifierType>(0);
  // Set while the widget is brought in line with the model, when GTK's own toggling is not a
  // person's click.
  bool syncing = false;
};

void apply_accelerator(GtkWidget* widget, ItemBinding& binding,
                       const std::optional<std::string>& text) {
  // Items only ever hold accelerators that parse.
  const auto accelerator = text ? parse_accelerator(*text) : fail("no accelerator");
  const guint key = accelerator ? gdk_keyval_from_name(accelerator->keysym.c_str()) : 0;
  const GdkModifierType mods =
      accelerator ? gdk_modifiers(accelerator->modifiers) : static_cast<GdkModifierType>(0);
  // The label shows the keys whatever the window the group is attached to.
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); label && GTK_IS_ACCEL_LABEL(label))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  if (key == binding.accel_key && mods == binding.accel_mods)
    return;
  if (binding.accel_key != 0)
    gtk_widget_remove_accelerator(widget, binding.accels, binding.accel_key, binding.accel_mods);
  binding.accel_key = key;
  binding.accel_mods = mods;
  if (key != 0)
    gtk_widget_add_accelerator(widget, "activate", binding.accels, key, mods, GTK_ACCEL_VISIBLE);
}

// Brings one widget in line with its item's current state.
void apply_state(GtkWidget* widget, ItemBinding& binding) {
  const MenuItemState state = binding.item.state();
  binding.syncing = true;
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget), state.label.c_str());
  gtk_widget_set_sensitive(widget, state.enabled);
  if (GTK_IS_CHECK_MENU_ITEM(widget))
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), state.checked);
  apply_accelerator(widget, binding, state.accelerator);
  binding.syncing = false;
}

}  // namespace

GtkMenuView::GtkMenuView(const Menu& menu, std::shared_ptr<const MenuChoices> choices)
    : choices_(std::move(choices)), accels_(gtk_accel_group_new()), menu_(build(menu.entries)) {
  g_object_ref_sink(menu_);
}

GtkMenuView::~GtkMenuView() {
  subscriptions_.clear();
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
  g_object_unref(accels_);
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
  auto* binding = new ItemBinding(item, choices_, accels_);
  apply_state(widget, *binding);
  g_object_set_data_full(G_OBJECT(widget), "tellune-menu-item", binding,
                         [](gpointer data) { delete static_cast<ItemBinding*>(data); });
  g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer data) {
                     auto* binding = static_cast<ItemBinding*>(data);
                     if (binding->syncing)
                       return;
                     // GTK has flipped a check item already; the model flips it in `choose`
                     // and the listener below puts the same value back.
                     binding->choices->choose(binding->item);
                     apply_state(GTK_WIDGET(widget), *binding);
                   }),
                   binding);

  // The widget may be gone by the time a change made on another thread reaches the main loop.
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), widget);
  subscriptions_.push_back(item.on_change([weak] {
    run_on_main([weak] {
      auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(weak.get()));
      if (widget == nullptr)
        return;
      auto* binding =
          static_cast<ItemBinding*>(g_object_get_data(G_OBJECT(widget), "tellune-menu-item"));
      apply_state(widget, *binding);
      g_object_unref(widget);
    });
  }));
  return widget;
}

struct GtkMenus::Indicator {
  AppIndicator* indicator = nullptr;
  std::unique_ptr<GtkMenuView> menu;
  // What the tray is to show until the indicator is made. Making one loads the desktop's icon
  // theme, and building the menu's widgets costs more again: together they held back the
  // console's first page longer than all the rest of the start-up, while nobody can see the
  // tray before the main loop runs. So both wait for the loop's first idle turn.
  std::string id;
  std::string unshown_title;
  std::vector<std::uint8_t> unshown_icon;
  std::optional<Menu> unbuilt_menu;
  std::shared_ptr<const MenuChoices> choices;
  // Where the pictures go; none when no folder could be made, and then the tray keeps the
  // application's icon from the icon theme.
  std::optional<RuntimeFolder> icon_folder;
  int icon_serial = 0;
  // The newest title not yet shown; while one waits, a later one takes its place instead of
  // queueing a main-loop task of its own, so a burst of changes costs one update.
  std::mutex title_mutex;
  std::optional<std::string> pending_title;

  // Main thread, as every member below.
  void build() {
    // The application's icon from the icon theme, until a picture of its own is shown.
    indicator = app_indicator_new(id.c_str(), std::string(kAppIconName).c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) {
      std::fprintf(stderr, "Cannot create the tray icon %s.\n", id.c_str());
      return;
    }
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator, unshown_title.c_str());
    show_icon(std::exchange(unshown_icon, {}));
    if (std::optional<Menu> given = std::exchange(unbuilt_menu, std::nullopt))
      show_menu(*given);
  }

  void show_menu(const Menu& shown) {
    if (indicator == nullptr) {
      unbuilt_menu = shown;
      return;
    }
    auto view = std::make_unique<GtkMenuView>(shown, choices);
    app_indicator_set_menu(indicator, view->widget());
    menu = std::move(view);
  }

  void show_title(const std::string& title) {
    if (indicator == nullptr)
      unshown_title = title;
    else
      app_indicator_set_title(indicator, title.c_str());
  }

  // The indicator takes a file, and caches by name: every picture gets a new name. The pictures
  // go with the program, so none is worth a wait for the disk, which at start-up held back the
  // console's first page.
  void show_icon(std::vector<std::uint8_t> png) {
    if (indicator == nullptr) {
      unshown_icon = std::move(png);
      return;
    }
    if (png.empty() || !icon_folder)
      return;
    const auto file = icon_folder->path() / ("icon-" + std::to_string(++icon_serial) + ".png");
    if (!write_plugin_file(file,
                           std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                           Durability::kReadWhole))
      return;
    app_indicator_set_icon_full(indicator, file.c_str(), "");
  }

  ~Indicator() {
    if (indicator != nullptr)
      g_object_unref(indicator);
  }
};

namespace {

class GtkTrayView final : public TrayView {
 public:
  explicit GtkTrayView(std::shared_ptr<GtkMenus::Indicator> indicator)
      : indicator_(std::move(indicator)) {}

  ~GtkTrayView() override {
    run_on_main([indicator = std::move(indicator_)]() mutable { indicator.reset(); });
  }

  void show_menu(const Menu& menu) override {
    run_on_main([indicator = indicator_, menu] { indicator->show_menu(menu); });
  }

  void show_tooltip(const std::string& tooltip) override {
    {
      std::lock_guard lock(indicator_->title_mutex);
      const bool queued = indicator_->pending_title.has_value();
      indicator_->pending_title = tooltip;
      if (queued)
        return;
    }
    run_on_main([indicator = indicator_] {
      std::string title;
      {
        std::lock_guard lock(indicator->title_mutex);
        title = std::move(*indicator->pending_title);
        indicator->pending_title.reset();
      }
      indicator->show_title(title);
    });
  }

  void show_icon(const std::vector<std::uint8_t>& png) override {
    run_on_main([indicator = indicator_, png] { indicator->show_icon(png); });
  }

 private:
  std::shared_ptr<GtkMenus::Indicator> indicator_;
};

}  // namespace

GtkMenus::GtkMenus(std::shared_ptr<const MenuChoices> choices, WindowLookup lookup)
    : choices_(std::move(choices)), lookup_(std::move(lookup)) {}

GtkMenus::~GtkMenus() = default;

void GtkMenus::remove_icon_folders() {
  for (const auto& [id, weak] : indicators_) {
    if (const std::shared_ptr<Indicator> indicator = weak.lock())
      indicator->icon_folder.reset();
  }
}

Result<std::unique_ptr<TrayView>> GtkMenus::create_tray(const TrayOptions& options) {
  auto indicator = std::make_shared<Indicator>();
  // A run that crashed left its folder behind; making this one clears those.
  if (auto runtime = xdg::runtime_dir()) {
    if (Result<RuntimeFolder> folder = RuntimeFolder::make(*runtime, "tellune-tray-"))
      indicator->icon_folder.emplace(std::move(*folder));
  }
  indicator->id = options.id;
  indicator->unshown_title = options.tooltip;
  indicator->unshown_icon = options.icon_png;
  indicator->unbuilt_menu = options.menu;
  indicator->choices = choices_;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) {
        if (auto indicator = static_cast<std::weak_ptr<Indicator>*>(data)->lock())
          indicator->build();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Indicator>(indicator),
      [](gpointer data) { delete static_cast<std::weak_ptr<Indicator>*>(data); });
  indicators_[options.id] = indicator;
  return std::make_unique<GtkTrayView>(std::move(indicator));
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
  const char* title =
      indicator && indicator->indicator ? app_indicator_get_title(indicator->indicator) : nullptr;
  return title != nullptr ? title : "";
}

}  // namespace tellune::framework::gtk
