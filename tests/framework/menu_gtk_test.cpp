#include "framework/gtk/menu_gtk.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "framework/tray.hpp"
#include "tests/support/gtk_session.hpp"

namespace tellune::framework::gtk {
namespace {

// The rendered widgets in the shape of `dump_menu`, so that what GTK shows can be compared
// with the model.
boost::json::array dump_widgets(GtkMenu* menu) {
  boost::json::array out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    auto* widget = GTK_WIDGET(child->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      out.push_back(boost::json::object{{"type", "separator"}});
      continue;
    }
    boost::json::object entry{{"label", gtk_menu_item_get_label(GTK_MENU_ITEM(widget))},
                              {"enabled", gtk_widget_get_sensitive(widget) != FALSE}};
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      entry["entries"] = dump_widgets(GTK_MENU(submenu));
    } else {
      if (GTK_IS_CHECK_MENU_ITEM(widget))
        entry["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
      guint key = 0;
      GdkModifierType mods{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), &key, &mods);
      entry["accelerator"] = key == 0 ? boost::json::value(nullptr)
                                      : boost::json::value(gtk_accelerator_name(key, mods));
    }
    out.push_back(std::move(entry));
  }
  g_list_free(children);
  return out;
}

GtkWidget* find_widget(GtkMenu* menu, std::string_view label) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    auto* widget = GTK_WIDGET(child->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget))
      continue;
    if (label == gtk_menu_item_get_label(GTK_MENU_ITEM(widget)))
      found = widget;
    else if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      found = find_widget(GTK_MENU(submenu), label);
  }
  g_list_free(children);
  return found;
}

class GtkTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_gtk();
    choices_->set_handler([this](const std::string& id) { chosen_.push_back(id); });
    choices_->set_quit([this] { ++quits_; });
  }

  // The tray's menu, once the main loop has built its widgets.
  GtkMenu* shown_menu() {
    EXPECT_TRUE(testing::run_main_loop_until([&] { return menus_->tray_menu("tray") != nullptr; }));
    return menus_->tray_menu("tray");
  }

  std::shared_ptr<MenuChoices> choices_ = std::make_shared<MenuChoices>();
  std::shared_ptr<GtkMenus> menus_ = std::make_shared<GtkMenus>(choices_, nullptr);
  Trays trays_{menus_};
  std::vector<std::string> chosen_;
  int quits_ = 0;

  const MenuItem open_ = *MenuItem::make("open-console", "Mở Tellune", true, "CmdOrCtrl+Shift+O");
  const MenuItem show_ = *MenuItem::make_check("show-blobby", "Hiện Blobby", true, false);
  const MenuItem stop_ = *MenuItem::make("local-stop", "Tắt", false);
  const Menu menu_{{{open_},
                    {Submenu{"Blobby", true, {{show_}}}},
                    {Submenu{"Tellune trên máy này", true, {{stop_}}}},
                    {MenuSeparator{}},
                    {MenuItem::make_quit("Thoát Tellune")}}};
};

TEST_F(GtkTrayTest, ShowsTheModelAndMirrorsTheTooltipToTheTitle) {
  const auto tray = trays_.create({"tray", menu_, "Tellune", {}});
  ASSERT_TRUE(tray) << tray.error().message;
  EXPECT_EQ(dump_widgets(shown_menu()), boost::json::parse(R"json([
    {"label":"Mở Tellune","enabled":true,"accelerator":"<Primary><Shift>o"},
    {"label":"Blobby","enabled":true,"entries":[
      {"label":"Hiện Blobby","enabled":true,"checked":false,"accelerator":null}]},
    {"label":"Tellune trên máy này","enabled":true,"entries":[
      {"label":"Tắt","enabled":false,"accelerator":null}]},
    {"type":"separator"},
    {"label":"Thoát Tellune","enabled":true,"accelerator":null}])json"));
  EXPECT_EQ(menus_->tray_title("tray"), "Tellune");

  tray->set_tooltip("Tellune - an agent is working on this computer");
  EXPECT_TRUE(testing::run_main_loop_until([&] {
    return menus_->tray_title("tray") == "Tellune - an agent is working on this computer";
  }));
  EXPECT_EQ(tray->tooltip(), "Tellune - an agent is working on this computer");
}

// A burst of tooltip changes (a busy and an idle one per server call) made on another thread
// while the main loop is busy elsewhere ends with the title the last change asked for.
TEST_F(GtkTrayTest, TheLastOfABurstOfTooltipChangesIsTheTitleShown) {
  const auto tray = trays_.create({"tray", menu_, "Tellune", {}});
  ASSERT_TRUE(tray) << tray.error().message;
  std::thread([&] {
    for (int call = 0; call < 500; ++call) {
      tray->set_tooltip("Tellune - an agent is working on this computer");
      tray->set_tooltip("Tellune (" + std::to_string(call) + ")");
    }
  }).join();
  EXPECT_TRUE(
      testing::run_main_loop_until([&] { return menus_->tray_title("tray") == "Tellune (499)"; }));
  // Nothing still queued changes it afterwards.
  testing::run_pending();
  EXPECT_EQ(menus_->tray_title("tray"), "Tellune (499)");
  EXPECT_EQ(tray->tooltip(), "Tellune (499)");
}

TEST_F(GtkTrayTest, ItemChangesFromAnotherThreadReachTheShownMenu) {
  ASSERT_TRUE(trays_.create({"tray", menu_, "Tellune", {}}));
  std::thread([&] {
    stop_.set_enabled(true);
    ASSERT_TRUE(open_.set_accelerator(std::nullopt));
    show_.set_checked(true);
  }).join();
  GtkMenu* shown = shown_menu();
  EXPECT_TRUE(testing::run_main_loop_until([&] {
    return gtk_widget_get_sensitive(find_widget(shown, "Tắt")) &&
           gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(find_widget(shown, "Hiện Blobby")));
  }));
  EXPECT_EQ(dump_widgets(shown).at(0), boost::json::parse(
                                           R"json({"label":"Mở Tellune","enabled":true,
                                                   "accelerator":null})json"));
}

TEST_F(GtkTrayTest, ActivatingAWidgetReachesTheHandlerWithTheItemId) {
  const auto tray = trays_.create({"tray", menu_, "Tellune", {}});
  ASSERT_TRUE(tray);
  GtkMenu* shown = shown_menu();
  gtk_menu_item_activate(GTK_MENU_ITEM(find_widget(shown, "Mở Tellune")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find_widget(shown, "Hiện Blobby")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find_widget(shown, "Thoát Tellune")));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"open-console", "show-blobby"}));
  EXPECT_TRUE(show_.state().checked);
  EXPECT_TRUE(
      gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(find_widget(shown, "Hiện Blobby"))));
  EXPECT_EQ(quits_, 1);

  // A rebuilt menu replaces the shown one and still routes choices.
  tray->set_menu(Menu{{{*MenuItem::make("check-updates", "Kiểm tra bản cập nhật…", true)}}});
  GtkWidget* rebuilt = find_widget(menus_->tray_menu("tray"), "Kiểm tra bản cập nhật…");
  ASSERT_NE(rebuilt, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(rebuilt));
  EXPECT_EQ(chosen_.back(), "check-updates");
}

// The indicator waits for the main loop; a menu and a tooltip given meanwhile are what it shows.
TEST_F(GtkTrayTest, WhatIsGivenBeforeTheLoopRunsReplacesWhatWasGivenAtCreation) {
  const auto tray = trays_.create({"tray", menu_, "Tellune", {}});
  ASSERT_TRUE(tray);
  EXPECT_EQ(menus_->tray_title("tray"), "");
  tray->set_menu(Menu{{{*MenuItem::make("check-updates", "Kiểm tra bản cập nhật…", true)}}});
  tray->set_tooltip("Tellune (1)");
  GtkMenu* shown = shown_menu();
  EXPECT_EQ(menus_->tray_title("tray"), "Tellune (1)");
  testing::run_pending();
  EXPECT_EQ(shown, menus_->tray_menu("tray"));
  EXPECT_EQ(dump_widgets(shown), boost::json::parse(R"json([
    {"label":"Kiểm tra bản cập nhật…","enabled":true,"accelerator":null}])json"));
}

TEST_F(GtkTrayTest, PopsAMenuUpOverAWindowAndRefusesAnUnknownOne) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  GtkMenus popups(choices_,
                  [&](const std::string& label) { return label == "blobby" ? window : nullptr; });
  const auto missing = popups.popup(menu_, "quick-ask");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "There is no window quick-ask to show the menu over.");
  EXPECT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_get_mapped(window); }));
  EXPECT_TRUE(popups.popup(menu_, "blobby"));
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tellune::framework::gtk
