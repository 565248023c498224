#include "framework/menu.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "framework/headless/headless_menu.hpp"
#include "framework/tray.hpp"

namespace tellune::framework {
namespace {

MenuItem item(std::string id, std::string label, bool enabled = true,
              std::optional<std::string> accelerator = std::nullopt) {
  return *MenuItem::make(std::move(id), std::move(label), enabled, std::move(accelerator));
}

TEST(MenuItemTest, OneItemInTwoMenusShowsEveryChangeInBoth) {
  const MenuItem shared = item("local-start", "Bật", false);
  const Menu tray{{{shared}, {MenuSeparator{}}}};
  const Menu popup{{{Submenu{"Tellune trên máy này", true, {{shared}}}}}};

  shared.set_enabled(true);
  ASSERT_TRUE(shared.set_accelerator("CmdOrCtrl+Shift+L"));

  for (const Menu* menu : {&tray, &popup}) {
    const auto found = find_menu_item(*menu, "local-start");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->state().enabled);
    EXPECT_EQ(found->state().accelerator, "CmdOrCtrl+Shift+L");
  }
}

TEST(MenuItemTest, RefusesAnAcceleratorThatDoesNotParseAndKeepsTheOldOne) {
  EXPECT_FALSE(MenuItem::make("x", "X", true, "Ctrl+Nope"));
  const MenuItem quick = item("quick-ask", "Hỏi nhanh", true, "Alt+Space");
  const auto refused = quick.set_accelerator("Ctrl+Nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Ctrl+Nope is not an accelerator: unknown key \"Nope\"");
  EXPECT_EQ(quick.state().accelerator, "Alt+Space");
  ASSERT_TRUE(quick.set_accelerator(std::nullopt));
  EXPECT_EQ(quick.state().accelerator, std::nullopt);
}

TEST(MenuItemTest, ListenersHearRealChangesUntilTheirSubscriptionEnds) {
  const MenuItem shared = item("settings", "Cài đặt…");
  int heard = 0;
  {
    const MenuSubscription subscription = shared.on_change([&] { ++heard; });
    shared.set_enabled(false);
    shared.set_enabled(false);  // no change, no call
    shared.set_label("Cài đặt");
  }
  shared.set_enabled(true);
  EXPECT_EQ(heard, 2);
}

TEST(MenuChoicesTest, ChoicesReachTheHandlerWithTheIdAndQuitEndsTheApplication) {
  MenuChoices choices;
  std::vector<std::string> chosen;
  int quits = 0;
  choices.set_handler([&](const std::string& id) { chosen.push_back(id); });
  choices.set_quit([&] { ++quits; });

  const MenuItem show = *MenuItem::make_check("show-blobby", "Hiện Blobby", true, false);
  choices.choose(item("new-chat", "Cuộc trò chuyện mới"));
  choices.choose(show);
  choices.choose(item("local-stop", "Tắt", false));
  choices.choose(MenuItem::make_quit("Thoát Tellune"));

  EXPECT_EQ(chosen, (std::vector<std::string>{"new-chat", "show-blobby"}));
  EXPECT_TRUE(show.state().checked);  // a click flips the check mark
  EXPECT_EQ(quits, 1);
}

TEST(MenuDumpTest, DumpsIdsLabelsStatesAndAccelerators) {
  const Menu menu{
      {{item("new-chat", "Cuộc trò chuyện mới", true, "CmdOrCtrl+N")},
       {MenuSeparator{}},
       {Submenu{"Blobby", true, {{*MenuItem::make_check("show-blobby", "Hiện", false, true)}}}},
       {MenuItem::make_quit("Thoát Tellune")}}};
  EXPECT_EQ(boost::json::parse(dump_menu(menu)), boost::json::parse(R"json([
    {"type":"item","id":"new-chat","label":"Cuộc trò chuyện mới","enabled":true,
     "accelerator":"CmdOrCtrl+N"},
    {"type":"separator"},
    {"type":"submenu","label":"Blobby","enabled":true,"entries":[
      {"type":"check","id":"show-blobby","label":"Hiện","enabled":false,"checked":true,
       "accelerator":null}]},
    {"type":"quit","id":"quit","label":"Thoát Tellune","enabled":true,"accelerator":null}])json"));
}

class HeadlessTrayTest : public ::testing::Test {
 protected:
  HeadlessTrayTest() {
    choices_->set_handler([this](const std::string& id) { chosen_.push_back(id); });
  }
  std::shared_ptr<MenuChoices> choices_ = std::make_shared<MenuChoices>();
  std::shared_ptr<HeadlessMenus> backend_ = std::make_shared<HeadlessMenus>(choices_);
  Trays trays_{backend_};
  std::vector<std::string> chosen_;
};

TEST_F(HeadlessTrayTest, KeepsTheModelAndRoutesAChoiceById) {
  const MenuItem open = item("open-console", "Mở Tellune", true, "CmdOrCtrl+Shift+O");
  const MenuItem stop = item("local-stop", "Tắt", false);
  const auto tray = trays_.create(
      {"tray", Menu{{{open}, {Submenu{"Tellune trên máy này", true, {{stop}}}}}}, "Tellune", {}});
  ASSERT_TRUE(tray);

  tray->set_tooltip("Tellune (3)");
  EXPECT_EQ(boost::json::parse(trays_.find("tray")->dump()), boost::json::parse(R"json({
    "id":"tray","tooltip":"Tellune (3)","menu":[
      {"type":"item","id":"open-console","label":"Mở Tellune","enabled":true,
       "accelerator":"CmdOrCtrl+Shift+O"},
      {"type":"submenu","label":"Tellune trên máy này","enabled":true,"entries":[
        {"type":"item","id":"local-stop","label":"Tắt","enabled":false,"accelerator":null}]}]})json"));

  ASSERT_TRUE(backend_->choose("tray", "open-console"));
  const auto disabled = backend_->choose("tray", "local-stop");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message, "The menu item local-stop is disabled.");
  stop.set_enabled(true);  // the menu shows the change without being rebuilt
  ASSERT_TRUE(backend_->choose("tray", "local-stop"));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"open-console", "local-stop"}));
}

TEST_F(HeadlessTrayTest, ARebuiltMenuReplacesTheOldOne) {
  const auto tray = trays_.create({"tray", Menu{{{item("pinned-agent-a", "A")}}}, "Tellune", {}});
  ASSERT_TRUE(tray);
  tray->set_menu(Menu{{{item("new-chat", "Cuộc trò chuyện mới")}}});
  EXPECT_FALSE(backend_->choose("tray", "pinned-agent-a"));
  EXPECT_TRUE(backend_->choose("tray", "new-chat"));
  EXPECT_FALSE(backend_->choose("other", "new-chat"));
}

TEST_F(HeadlessTrayTest, RefusesASecondTrayWithTheSameId) {
  ASSERT_TRUE(trays_.create({"tray", {}, "Tellune", {}}));
  const auto again = trays_.create({"tray", {}, "Tellune", {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A tray icon with the id tray exists already.");
  EXPECT_FALSE(trays_.find("other"));
}

TEST_F(HeadlessTrayTest, RecordsPopupsAndChoosesInTheLastOne) {
  EXPECT_FALSE(backend_->choose("", "new-chat"));
  ASSERT_TRUE(backend_->popup(Menu{{{item("new-chat", "Cuộc trò chuyện mới")}}}, "blobby"));
  ASSERT_EQ(backend_->popups().size(), 1u);
  EXPECT_EQ(backend_->popups()[0].window_label, "blobby");
  ASSERT_TRUE(backend_->choose("", "new-chat"));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"new-chat"}));
}

}  // namespace
}  // namespace tellune::framework
