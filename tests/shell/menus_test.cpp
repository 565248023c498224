// The menus and tray of the real assembly on the headless backend, against fake-morvik: the
// tree of the tray menu in the states that change it, what each choice does to the console and
// the settings, the console-path rules, the update notice and the tooltip.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "framework/app_pages.hpp"
#include "src/app/app_services.hpp"
#include "src/app/navigation.hpp"
#include "src/app/tray_texts.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/console_commands.hpp"
#include "src/shell/menu_commands.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/shell/shortcuts.hpp"
#include "src/shell/tray_menu.hpp"
#include "src/shell/updater.hpp"
#include "tests/shell/started_shell.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::shell {
namespace {

namespace json = boost::json;

constexpr char kAgentA[] = "0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60";
constexpr char kAgentB[] = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
constexpr char kOtherInstance[] = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

// The item or submenu labelled `label` at the top of `entries`, or null.
const json::object* entry_labelled(const json::array& entries, std::string_view label) {
  for (const json::value& entry : entries) {
    const json::object& object = entry.as_object();
    if (const auto* found = object.if_contains("label"); found && found->as_string() == label)
      return &object;
  }
  return nullptr;
}

// The item `id` anywhere in `entries`, or null.
const json::object* item(const json::array& entries, std::string_view id) {
  for (const json::value& entry : entries) {
    const json::object& object = entry.as_object();
    if (const auto* own = object.if_contains("id"); own && own->as_string() == id)
      return &object;
    if (const auto* inner = object.if_contains("entries")) {
      if (const json::object* found = item(inner->as_array(), id))
        return found;
    }
  }
  return nullptr;
}

std::vector<std::string> labels(const json::array& entries) {
  std::vector<std::string> out;
  for (const json::value& entry : entries) {
    const json::object& object = entry.as_object();
    const auto* label = object.if_contains("label");
    out.emplace_back(label ? label->as_string().c_str() : "—");
  }
  return out;
}

class MenusTest : public StartedOnServer {
 protected:
  json::array tray_entries() const {
    const std::optional<framework::TrayIcon> tray = app::find_tray(*app_);
    EXPECT_TRUE(tray);
    return tray ? json::parse(tray->dump()).at("menu").as_array() : json::array();
  }

  // Chooses the item as a click in the tray menu would, then lets queued work run.
  void choose(const std::string& id) {
    auto chosen = menus_->choose(app::kTrayId, id);
    ASSERT_TRUE(chosen) << id << ": " << chosen.error().message;
    backend_->pump();
  }

  // The paths the console page was sent to inside itself since `after`.
  std::vector<std::string> page_navigations(std::size_t after = 0) const {
    std::vector<std::string> out;
    const auto evals = backend_->evals();
    for (std::size_t i = after; i < evals.size(); ++i) {
      if (evals[i].label == "main" && evals[i].script.starts_with("window.__morvikNavigate"))
        out.push_back(evals[i].script);
    }
    return out;
  }

  // Work of other threads reaches the records without waking the main thread's queue.
  bool pumped_until(const std::function<bool()>& done) {
    return backend_->pump_until(done, testing::kWaitCeiling);
  }

  // The console's last load: the companion windows load their own pages after it.
  std::string last_load() const {
    const auto navigations = backend_->navigations();
    for (auto it = navigations.rbegin(); it != navigations.rend(); ++it) {
      if (it->label == "main")
        return it->url;
    }
    return {};
  }

  void write_instances(const json::array& instances) const {
    home_.write("config/com.brisca.tellune/local-instances.json", json::serialize(instances));
  }
  json::object instance(std::string id, int port, bool installed) const {
    return {{"id", std::move(id)},
            {"name", "Local"},
            {"frontend_port", port},
            {"api_port", port == 3000 ? 8000 : port + 1},
            {"installed", installed}};
  }
};

TEST_F(MenusTest, TheTrayMenuHoldsItsEntriesInOrderWithTheirTexts) {
  start_on_server();
  const std::optional<framework::TrayIcon> tray = app::find_tray(*app_);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip(), "Tellune");
  const json::value want = json::parse(R"json([
    {"type":"item","id":"open-console","label":"Mở Tellune","enabled":true,"accelerator":null},
    {"type":"item","id":"new-chat","label":"Cuộc trò chuyện mới","enabled":true,
     "accelerator":"CmdOrCtrl+N"},
    {"type":"item","id":"quick-ask","label":"Hỏi nhanh","enabled":true,"accelerator":null},
    {"type":"item","id":"screenshot-chat","label":"Chụp màn hình vào cuộc trò chuyện mới",
     "enabled":true,"accelerator":null},
    {"type":"separator"},
    {"type":"submenu","label":"Blobby","enabled":true,"entries":[
      {"type":"check","id":"show-blobby","label":"Hiện blobby","enabled":true,"checked":true,
       "accelerator":"CmdOrCtrl+Shift+B"},
      {"type":"submenu","label":"Kích thước","enabled":true,"entries":[
        {"type":"check","id":"blobby-size-small","label":"Nhỏ","enabled":true,"checked":false,
         "accelerator":null},
        {"type":"check","id":"blobby-size-medium","label":"Vừa","enabled":true,"checked":true,
         "accelerator":null},
        {"type":"check","id":"blobby-size-large","label":"Lớn","enabled":true,"checked":false,
         "accelerator":null}]},
      {"type":"separator"},
      {"type":"check","id":"blobby-cast-pebble","label":"Pebble","enabled":true,"checked":true,
       "accelerator":null},
      {"type":"check","id":"blobby-cast-mochi","label":"Mochi","enabled":true,"checked":false,
       "accelerator":null},
      {"type":"check","id":"blobby-cast-byte","label":"Byte","enabled":true,"checked":false,
       "accelerator":null},
      {"type":"check","id":"blobby-cast-nimbus","label":"Nimbus","enabled":true,"checked":false,
       "accelerator":null},
      {"type":"check","id":"blobby-cast-sprig","label":"Sprig","enabled":true,"checked":false,
       "accelerator":null},
      {"type":"check","id":"blobby-cast-sunny","label":"Sunny","enabled":true,"checked":false,
       "accelerator":null},
      {"type":"separator"},
      {"type":"item","id":"customize-blobby","label":"Tuỳ chỉnh blobby…","enabled":true,
       "accelerator":null}]},
    {"type":"submenu","label":"Hoạt động và quyền truy cập","enabled":true,"entries":[
      {"type":"item","id":"activity:readiness","label":"Mức sẵn sàng của ứng dụng…","enabled":true,"accelerator":null},
      {"type":"item","id":"activity:screen","label":"Lấy lại quyền điều khiển màn hình","enabled":false,"accelerator":null}]},
    {"type":"submenu","label":"Tellune trên máy này","enabled":true,"entries":[
      {"type":"item","id":"local-start","label":"Bật","enabled":false,"accelerator":null},
      {"type":"item","id":"local-stop","label":"Tắt","enabled":false,"accelerator":null},
      {"type":"item","id":"local-update","label":"Cập nhật không gian làm việc cục bộ…",
       "enabled":false,"accelerator":null}]},
    {"type":"separator"},
    {"type":"item","id":"settings","label":"Cài đặt…","enabled":true,"accelerator":"CmdOrCtrl+,"},
    {"type":"item","id":"change-server","label":"Đổi máy chủ…","enabled":true,"accelerator":null},
    {"type":"item","id":"check-updates","label":"Kiểm tra bản cập nhật…","enabled":true,
     "accelerator":null},
    {"type":"submenu","label":"Help","enabled":true,"entries":[
      {"type":"item","id":"export-diagnostics","label":"Export Diagnostics","enabled":true,
       "accelerator":null}]},
    {"type":"separator"},
    {"type":"quit","id":"quit","label":"Thoát Tellune","enabled":true,"accelerator":null}
  ])json");
  EXPECT_EQ(json::value(tray_entries()), want) << tray->dump();

  // The floating character's menu is the same menu; start-up opened its window on the server.
  ASSERT_EQ(backend_->webview("blobby")->url, server_.url() + "desktop/blobby");
  ASSERT_TRUE(backend_->invoke("blobby", "blobby_menu", json::object()));
  ASSERT_EQ(menus_->popups().size(), 1u);
  EXPECT_EQ(menus_->popups()[0].window_label, "blobby");
  EXPECT_EQ(json::parse(framework::dump_menu(menus_->popups()[0].menu)), want);
}

TEST_F(MenusTest, TheManagedLockAndTheInstanceRegistryDecideWhatIsEnabled) {
  struct Case {
    std::string name;
    std::optional<json::object> managed;
    std::optional<std::string> registry;  // JSON text of local-instances.json
    bool change_server, local, update;
  };
  const std::string port = std::to_string(server_.port());
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, true, false, false},
      {"locked", json::object{{"serverUrl", server_.url()}, {"serverLocked", true}}, std::nullopt,
       false, false, false},
      {"managed, not locked", json::object{{"serverUrl", server_.url()}, {"serverLocked", false}},
       std::nullopt, true, false, false},
      {"the server is an instance", std::nullopt,
       json::serialize(json::array{instance(kOtherInstance, server_.port(), false)}), true, true,
       false},
      {"another instance is installed", std::nullopt,
       json::serialize(json::array{instance(kOtherInstance, 3100, true)}), true, false, true},
      {"unreadable registry", std::nullopt, "not a registry", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ / "program-data");
    std::filesystem::remove_all(config_dir());
    if (c.managed)
      home_.write("program-data/managed.json", json::serialize(*c.managed));
    if (c.registry)
      home_.write("config/com.brisca.tellune/local-instances.json", *c.registry);
    start_on_server();
    const json::array entries = tray_entries();
    EXPECT_EQ(item(entries, "change-server")->at("enabled"), c.change_server);
    EXPECT_EQ(item(entries, "local-start")->at("enabled"), c.local);
    EXPECT_EQ(item(entries, "local-stop")->at("enabled"), c.local);
    EXPECT_EQ(item(entries, "local-update")->at("enabled"), c.update);
    TearDown();
  }
}

TEST_F(MenusTest, LocalItemsFollowALaterChangeInTheShownMenu) {
  start_on_server();
  const std::optional<ShellMenu> menu = shell_menu(*app_);
  ASSERT_TRUE(menu);
  write_instances(json::array{instance(kOtherInstance, 3100, true)});
  ASSERT_TRUE(update_local_menu_items(*menu, *app_, true));
  const json::array entries = tray_entries();
  EXPECT_EQ(item(entries, "local-start")->at("enabled"), true);
  EXPECT_EQ(item(entries, "local-stop")->at("enabled"), true);
  EXPECT_EQ(item(entries, "local-update")->at("enabled"), true);
}

TEST_F(MenusTest, PinnedAgentsStandBetweenNewChatAndQuickAskUntilUnpinned) {
  const json::array pinned = {json::object{{"id", kAgentA}, {"name", "Ana"}},
                              json::object{{"id", kAgentB}, {"name", "Bao"}}};
  start_on_server({{"pinned_agents", pinned}});
  json::array entries = tray_entries();
  const std::vector<std::string> top = labels(entries);
  ASSERT_GE(top.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 4),
            (std::vector<std::string>{"Mở Tellune", "Cuộc trò chuyện mới", "Trò chuyện mới với",
                                      "Hỏi nhanh"}));
  const json::array& agents =
      entry_labelled(entries, "Trò chuyện mới với")->at("entries").as_array();
  EXPECT_EQ(labels(agents), (std::vector<std::string>{"Ana", "Bao"}));
  EXPECT_EQ(agents[1].at("id").as_string(), std::string("pinned-agent-") + kAgentB);

  choose(std::string("pinned-agent-") + kAgentB);
  EXPECT_EQ(page_navigations(),
            std::vector<std::string>{app::navigation_script(std::string("/chat?with=") + kAgentB)});

  ASSERT_TRUE(app::settings_of(*app_).set_pinned_agents({}));
  ASSERT_TRUE(rebuild_tray_menu(*app_));
  entries = tray_entries();
  EXPECT_EQ(entry_labelled(entries, "Trò chuyện mới với"), nullptr);
  EXPECT_EQ(labels(entries).at(2), "Hỏi nhanh");
}

TEST_F(MenusTest, ChoicesSendTheLoadedConsoleToTheirPagesInsideItself) {
  start_on_server();
  ASSERT_EQ(last_load(), server_.url() + "dashboard");
  const std::size_t loads = backend_->navigations().size();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"settings", "/settings/profile"},
      {"customize-blobby", "/settings/desktop/blobby"},
  };
  for (const auto& [id, path] : cases) {
    const std::size_t before = backend_->evals().size();
    choose(id);
    EXPECT_EQ(page_navigations(before), std::vector<std::string>{app::navigation_script(path)})
        << id;
  }
  // An empty agent id still goes to the chat.
  const std::size_t before = backend_->evals().size();
  on_menu_event(*app_, "pinned-agent-");
  EXPECT_EQ(page_navigations(before),
            std::vector<std::string>{app::navigation_script("/chat?with=")});
  EXPECT_EQ(backend_->navigations().size(), loads) << "no full load";

  // Each new chat is another conversation.
  std::set<std::string> chats;
  for (int i = 0; i < 2; ++i) {
    const std::size_t at = backend_->evals().size();
    choose("new-chat");
    const std::vector<std::string> sent = page_navigations(at);
    ASSERT_EQ(sent.size(), 1u);
    const std::size_t id_at = sent[0].find("/chat?new=") + 10;
    EXPECT_EQ(sent[0], app::navigation_script("/chat?new=" + sent[0].substr(id_at, 36)));
    chats.insert(sent[0]);
  }
  EXPECT_EQ(chats.size(), 2u);
}

TEST_F(MenusTest, AConsoleOnALocalPageOrClosedLoadsTheServerPageInFull) {
  start_on_server();
  ASSERT_TRUE(backend_->load("main", framework::app_page_url("index.html")));
  const std::size_t evals = backend_->evals().size();
  choose("settings");
  EXPECT_EQ(last_load(), server_.url() + "settings/profile");
  EXPECT_EQ(page_navigations(evals), std::vector<std::string>{});

  // Closed: made again directly on the page, once the server answers.
  ASSERT_TRUE(app_->window("main")->destroy());
  backend_->pump();
  ASSERT_TRUE(app::navigate_main(*app_, "/inbox"));
  ASSERT_TRUE(backend_->webview("main"));
  EXPECT_EQ(backend_->webview("main")->url, server_.url() + "inbox");

  // The server's pages have their commands, even after a start on the local page.
  ASSERT_TRUE(backend_->load("main", server_.url() + "inbox"));
  EXPECT_TRUE(backend_->invoke("main", "device_status", json::object()));
}

TEST_F(MenusTest, ChangeServerAndLocalUpdateOpenTheStartPageAndOpenConsoleBringsItBack) {
  write_instances(json::array{instance(kOtherInstance, 3100, true)});
  start_on_server();
  choose("change-server");
  EXPECT_EQ(last_load(), framework::app_page_url("index.html"));
  EXPECT_EQ(saved().at("server_url"), json::value(server_.url())) << "the server stays";
  choose("local-update");
  EXPECT_EQ(last_load(), framework::app_page_url("index.html") + "?local=update");

  ASSERT_TRUE(app_->window("main")->hide());
  backend_->minimize("main");
  choose("open-console");
  const auto window = backend_->window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  EXPECT_FALSE(window->minimized);

  // With the console closed, change-server shows the console as at start-up.
  ASSERT_TRUE(app_->window("main")->destroy());
  backend_->pump();
  choose("change-server");
  ASSERT_TRUE(backend_->webview("main"));
  EXPECT_EQ(backend_->webview("main")->url, server_.url() + "dashboard");
}

TEST_F(MenusTest, ConsolePathsThatLeaveTheConsoleAreRefusedFromThePage) {
  start_on_server();
  // The floating character's page (opened by start-up) asks for console pages.
  ASSERT_EQ(backend_->webview("blobby")->url, server_.url() + "desktop/blobby");
  const std::vector<std::string> refused = {
      "",
      "settings",
      "//evil.example/x",
      "/\\evil.example",
      "/chat?next=https://evil.example/",
      "/\t/evil.example",
      "/\n/evil.example",
      "/\r\n/evil.example",
      "/ /evil.example",
      "/\x7f",
  };
  for (const std::string& path : refused) {
    const std::size_t evals = backend_->evals().size();
    const std::size_t loads = backend_->navigations().size();
    const auto reply = backend_->invoke("blobby", "open_in_console", json::object{{"path", path}});
    ASSERT_FALSE(reply) << json::serialize(json::string(path));
    EXPECT_EQ(reply.error().message, app::not_a_console_page(path));
    EXPECT_EQ(reply.error().message.find_first_of("\t\n\r\x7f"), std::string::npos);
    EXPECT_EQ(backend_->evals().size(), evals);
    EXPECT_EQ(backend_->navigations().size(), loads);
  }
  EXPECT_EQ(app::not_a_console_page("/\t/x"), "/\\x09/x is not a page of the console.");

  // The page's script receives the resolved path and query.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"/", "/"},
      {"/chat?with=ä", "/chat?with=%C3%A4"},
      {"/a/../chat?x=1#top", "/chat?x=1"},
      {"/settings/\"quoted\"", "/settings/%22quoted%22"},
  };
  for (const auto& [path, sent] : accepted) {
    const std::size_t evals = backend_->evals().size();
    EXPECT_TRUE(backend_->invoke("blobby", "open_in_console", json::object{{"path", path}}))
        << path;
    EXPECT_EQ(page_navigations(evals), std::vector<std::string>{app::navigation_script(sent)})
        << path;
  }
}

TEST_F(MenusTest, AServerWithAPathOfItsOwnHasItReplaced) {
  write_settings({{"server_url", server_.url() + "team/"}, {"deployment", "server"}});
  start();
  ASSERT_TRUE(backend_->load("main", framework::app_page_url("index.html")));
  ASSERT_TRUE(app::navigate_main(*app_, "/chat"));
  EXPECT_EQ(last_load(), server_.url() + "chat");
}

TEST_F(MenusTest, WithoutAServerNavigationFailsAndLeavesTheWindow) {
  write_settings({{"deployment", "local"}});
  start();
  const std::size_t loads = backend_->navigations().size();
  const Result<void> chat = open_chat(*app_);
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message, app::kNoServer);
  EXPECT_EQ(backend_->navigations().size(), loads);

  // A closed console on a server that does not answer stays closed.
  const std::string unreachable = testing::closed_loopback_url();
  ASSERT_TRUE(app::settings_of(*app_).set_server_url(unreachable, settings::Deployment::kServer));
  ASSERT_TRUE(app_->window("main")->destroy());
  backend_->pump();
  const Result<void> opened = app::navigate_main(*app_, "/chat");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find(unreachable), std::string::npos) << opened.error().message;
  EXPECT_FALSE(app_->window("main"));
}

TEST_F(MenusTest, TheFloatingCharactersItemsSaveItsSettingsAndFollowThem) {
  start_on_server();
  const auto checked = [&](std::string_view id) {
    return item(tray_entries(), id)->at("checked").as_bool();
  };

  // Each is saved away from the menu's loop, then the check marks follow what was saved.
  const auto saved_blobby = [&](std::string_view key) {
    const json::object settings = saved();
    const json::value* blobby = settings.if_contains("blobby");
    const json::value* value = blobby ? blobby->as_object().if_contains(key) : nullptr;
    return value ? *value : json::value();
  };
  choose("blobby-size-large");
  ASSERT_TRUE(pumped_until([&] {
    return saved_blobby("size") == 1.35 && checked("blobby-size-large") &&
           !checked("blobby-size-medium");
  }));
  for (int i = 0; i < 2; ++i) {
    choose("blobby-size-medium");
    EXPECT_TRUE(pumped_until([&] {
      return saved_blobby("size") == 1.0 && checked("blobby-size-medium") &&
             !checked("blobby-size-large");
    })) << "choice "
        << i;
  }

  choose("show-blobby");
  ASSERT_TRUE(pumped_until([&] {
    return saved_blobby("enabled") == false && !checked("show-blobby") && !app_->window("blobby");
  }));

  // A face turns the character back on, shown on its server page.
  choose("blobby-cast-mochi");
  ASSERT_TRUE(pumped_until([&] {
    return saved_blobby("enabled") == true && checked("show-blobby") &&
           backend_->webview("blobby").has_value();
  }));
  const json::object blobby = saved().at("blobby").as_object();
  EXPECT_EQ(blobby.at("enabled"), true);
  EXPECT_EQ(blobby.at("character"), json::parse(R"({"kind":"cast","id":"mochi"})"));
  EXPECT_TRUE(checked("show-blobby"));
  EXPECT_TRUE(checked("blobby-cast-mochi"));
  EXPECT_FALSE(checked("blobby-cast-pebble"));
  ASSERT_TRUE(backend_->webview("blobby"));
  EXPECT_EQ(backend_->webview("blobby")->url, server_.url() + "desktop/blobby");

  // A face that is not in the cast changes nothing.
  const std::string before = testing::read_file(settings_file());
  on_menu_event(*app_, "blobby-cast-");
  on_menu_event(*app_, "blobby-cast-nobody");
  on_menu_event(*app_, "no-such-item");
  on_menu_event(*app_, "");
  EXPECT_EQ(testing::read_file(settings_file()), before);
}

TEST_F(MenusTest, QuickAskOpensItsPanelOnTheServerAndHidesItAgain) {
  // The panel is placed on a monitor.
  start_on_server({}, framework::Monitor{{0, 0}, {1920, 1080}, 1});
  choose("quick-ask");
  ASSERT_TRUE(backend_->webview("quick-ask"));
  EXPECT_EQ(backend_->webview("quick-ask")->url, server_.url() + "desktop/quick-ask");
  EXPECT_TRUE(backend_->window("quick-ask")->visible);
  choose("quick-ask");
  EXPECT_FALSE(backend_->window("quick-ask")->visible);
  choose("quick-ask");
  EXPECT_TRUE(backend_->window("quick-ask")->visible);
}

TEST_F(MenusTest, TheLocalStackAndScreenshotItemsAnswerThroughTheFloatingCharacter) {
  start_on_server();
  // Off and on again, each saved away from the menu's loop.
  const auto enabled = [&] {
    const json::object settings = saved();
    const json::value* blobby = settings.if_contains("blobby");
    return blobby ? blobby->at("enabled") : json::value();
  };
  // The recorder closes a window on its loop, after the save; the GTK backend before it.
  choose("show-blobby");
  ASSERT_TRUE(pumped_until([&] { return enabled() == false && !app_->window("blobby"); }));
  choose("show-blobby");
  // Told once the application holds the new window, not just once the recorder made it: an
  // event sent before that reaches no window.
  ASSERT_TRUE(pumped_until([&] { return enabled() == true && app_->webview("blobby"); }));
  const auto said = [&] {
    std::vector<std::string> out;
    for (const auto& event : backend_->events()) {
      if (event.label == "blobby" && event.event == "desktop:say")
        out.emplace_back(event.payload.as_string());
    }
    return out;
  };
  // Not enabled in the menu here; clicks that reached the handler anyway.
  on_menu_event(*app_, "local-start");
  on_menu_event(*app_, "local-stop");
  choose("screenshot-chat");
  ASSERT_TRUE(pumped_until([&] { return said().size() >= 3; })) << said().size();
  std::vector<std::string> texts = said();
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"Choose a managed local instance first.",
                                             "Choose a managed local instance first.",
                                             "Screenshots are wired up on macOS only so far."}));
}

TEST_F(MenusTest, CheckingForUpdatesOnlyTellsThatAutomaticUpdatingIsOff) {
  start_on_server();
  const std::size_t requests = server_.requests().size();
  choose("check-updates");
  choose("check-updates");
  ASSERT_TRUE(pumped_until([&] { return dialogs_->records().size() >= 2; }));
  for (const framework::DialogRecord& record : dialogs_->records()) {
    EXPECT_EQ(record.type, "message");
    EXPECT_EQ(record.title, "Chưa có cập nhật tự động");
    EXPECT_EQ(record.text,
              "Bản ứng dụng này chưa bật tự cập nhật. Khi có bản mới, hãy tải bộ cài mới từ "
              "brisca.app.");
    EXPECT_EQ(record.kind, "info");
    EXPECT_EQ(record.buttons, std::vector<std::string>{"OK"});
  }
  EXPECT_EQ(server_.requests().size(), requests);
}

// The item the local runtime's failure texts name saves the diagnostics where the person says.
TEST_F(MenusTest, HelpExportDiagnosticsSavesTheDocumentWhereThePersonChose) {
  start_on_server();
  const std::filesystem::path target = home_ / "diagnostics.json";
  dialogs_->script(target.string());
  choose("export-diagnostics");
  ASSERT_TRUE(pumped_until([&] { return std::filesystem::exists(target); }));
  const auto records = dialogs_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, "save");
  EXPECT_EQ(records[0].proposed_name, "morvik-diagnostics.json");
  // Written whole: the file appears by its final rename.
  const json::object document = json::parse(testing::read_file(target)).as_object();
  EXPECT_EQ(document.at("platform"), "linux");
  EXPECT_TRUE(document.contains("last_local_runtime_failure"));
}

// A write that fails is shown to the person, not only written to standard error.
TEST_F(MenusTest, HelpExportDiagnosticsToAPlaceThatCannotBeWrittenShowsWhy) {
  start_on_server();
  dialogs_->script((home_ / "no such folder" / "diagnostics.json").string());
  choose("export-diagnostics");
  ASSERT_TRUE(pumped_until([&] { return dialogs_->records().size() >= 2; }));
  const framework::DialogRecord shown = dialogs_->records()[1];
  EXPECT_EQ(shown.type, "message");
  EXPECT_EQ(shown.title, "Không lưu được báo cáo chẩn đoán");
  EXPECT_EQ(shown.kind, "warning");
  EXPECT_TRUE(shown.text.starts_with("Could not save the diagnostics: ")) << shown.text;
  EXPECT_EQ(shown.buttons, std::vector<std::string>{"OK"});
}

TEST_F(MenusTest, QuittingFromTheTrayEndsTheEventLoopWithZero) {
  start_on_server();
  choose(framework::kQuitItemId);
  EXPECT_EQ(backend_->exit_code(), 0);
}

TEST_F(MenusTest, AcceleratorsShowOnlyTheBindingsInForce) {
  start_on_server();
  const std::optional<ShellMenu> menu = shell_menu(*app_);
  ASSERT_TRUE(menu);
  const auto accelerator = [&](std::string_view id) {
    return item(tray_entries(), id)->at("accelerator");
  };
  // The default bindings, registered; dictation's has no item.
  app_->state<Bindings>().lock_ignoring_poison()->registered = {
      {settings::Action::kOpenConsole, "CmdOrCtrl+Shift+O"},
      {settings::Action::kScreenshotChat, "CmdOrCtrl+Shift+A"},
      {settings::Action::kQuickAsk, "Alt+Space"},
      {settings::Action::kDictate, "Alt+Shift+Space"},
  };
  ASSERT_TRUE(refresh_menu_accelerators(*menu, *app_));
  EXPECT_EQ(accelerator("open-console"), json::value("CmdOrCtrl+Shift+O"));
  EXPECT_EQ(accelerator("screenshot-chat"), json::value("CmdOrCtrl+Shift+A"));
  EXPECT_EQ(accelerator("quick-ask"), json::value("Alt+Space"));
  const json::array before = tray_entries();

  // Another application holds the quick-ask combination: its item shows none.
  app_->state<Bindings>().lock_ignoring_poison()->registered.erase(settings::Action::kQuickAsk);
  ASSERT_TRUE(refresh_menu_accelerators(*menu, *app_));
  EXPECT_EQ(accelerator("quick-ask"), json::value(nullptr));
  EXPECT_EQ(accelerator("open-console"), json::value("CmdOrCtrl+Shift+O"));

  // A change of the dictation binding changes no item.
  ASSERT_TRUE(app::settings_of(*app_).set_shortcut_binding(settings::Action::kDictate, "Alt+D"));
  app_->state<Bindings>().lock_ignoring_poison()->registered[settings::Action::kQuickAsk] =
      "Alt+Space";
  ASSERT_TRUE(refresh_menu_accelerators(*menu, *app_));
  EXPECT_EQ(tray_entries(), before);
}

TEST(TrayTooltip, CountAndBusyShowTogether) {
  struct Case {
    app::TrayTooltip state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, false}, "Tellune"},
      {{3, false}, "Tellune (3)"},
      {{12, false}, "Tellune (12)"},
      {{4294967295u, false}, "Tellune (4294967295)"},
      {{std::nullopt, true}, "Tellune - an agent is working on this computer"},
      {{3, true}, "Tellune (3) - an agent is working on this computer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::tray_tooltip_text(c.state), c.want);
}

TEST_F(MenusTest, TheTooltipKeepsTheCountAndTheBusyStateApart) {
  assemble_app();
  // Before the tray exists nothing happens.
  app::set_tray_busy(*app_, true);
  ASSERT_TRUE(app::set_tray_badge(*app_, true, 5));
  ASSERT_TRUE(setup_shell(*app_, {}));
  const framework::TrayIcon tray = *app::find_tray(*app_);
  EXPECT_EQ(tray.tooltip(), "Tellune");

  app::set_tray_busy(*app_, true);
  ASSERT_TRUE(app::set_tray_badge(*app_, true, 3));
  EXPECT_EQ(tray.tooltip(), "Tellune (3) - an agent is working on this computer");
  app::set_tray_busy(*app_, false);
  EXPECT_EQ(tray.tooltip(), "Tellune (3)");
  ASSERT_TRUE(app::set_tray_badge(*app_, false, 0));
  EXPECT_EQ(tray.tooltip(), "Tellune");
}

TEST(ConsolePath, TheRulesOfAPathOfTheConsole) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},       {"/chat?new=1", true}, {"/a%20b", true}, {"", false},
      {"chat", false},   {"//host", false},     {"/a\\b", false}, {"/x?u=a://b", false},
      {"/a\tb", false},  {"/a\nb", false},      {"/a b", false},  {std::string("/a\0b", 4), false},
      {"/a\x1f", false}, {"/a\x7f", false},     {"/ä", true},
  };
  for (const auto& [path, ok] : cases)
    EXPECT_EQ(app::is_console_path(path), ok) << json::serialize(json::string(path));
}

TEST(ReadinessPath, OnlyFourLanguagesGetAPrefix) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "desktop/readiness?connection=1"}, {"vi", "desktop/readiness?connection=1"},
      {"DE", "desktop/readiness?connection=1"},         {"de", "de/desktop/readiness?connection=1"},
      {"en", "en/desktop/readiness?connection=1"},      {"pl", "pl/desktop/readiness?connection=1"},
      {"tr", "tr/desktop/readiness?connection=1"},
  };
  for (const auto& [language, want] : cases)
    EXPECT_EQ(app::readiness_connection_path(language), want) << language.value_or("none");
}

TEST(TrayPicture, TheStoredPictureIsAPngAndOthersAreRefused) {
  const std::span<const std::uint8_t> png = tray_icon_png();
  ASSERT_FALSE(png.empty());
  EXPECT_TRUE(check_tray_picture(png));
  std::vector<std::uint8_t> broken(png.begin(), png.end());
  broken[1] = 'X';
  EXPECT_FALSE(check_tray_picture(broken));
  EXPECT_FALSE(check_tray_picture(png.first(20)));
  std::vector<std::uint8_t> empty_image(png.begin(), png.end());
  std::fill_n(empty_image.begin() + 16, 4, 0);
  EXPECT_FALSE(check_tray_picture(empty_image));
}

}  // namespace
}  // namespace tellune::shell
