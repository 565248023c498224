// Activity entries and the tray's activity section on the real assembly (headless backend,
// fake-morvik as the saved server): what pages publish, what the console hears, what the tray
// shows and when it is replaced, and what each of its items does.

#include "src/companion/activity.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "src/app/navigation.hpp"
#include "src/app/tray_texts.hpp"
#include "src/companion/activity_menu.hpp"
#include "src/screen/computer_access.hpp"
#include "src/screen/screen_control.hpp"
#include "tests/shell/started_shell.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::companion {
namespace {

namespace json = boost::json;

constexpr char kA[] = "0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60";
constexpr char kB[] = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
constexpr char kConversation[] = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr char kAccount[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOrganization[] = "66666666-7777-4888-9999-aaaaaaaaaaaa";

json::object entry(std::string id, std::string title, json::value stop = nullptr,
                   bool question = false) {
  return {{"id", std::move(id)},
          {"title", std::move(title)},
          {"path", "/chat"},
          {"stop_conversation", std::move(stop)},
          {"question", question}};
}

// An id whose text sorts by `n`.
std::string numbered_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

class ActivityTest : public shell::StartedShell {
 protected:
  void SetUp() override {
    StartedShell::SetUp();
    write_settings({{"server_url", server_.url()}, {"deployment", "server"}});
    start();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // A console window of the server beside "main" (the start opens the quick-ask panel itself).
  void open_window(const std::string& label) {
    if (app_->window(label))
      return;
    framework::WindowOptions options;
    options.webview.label = label;
    options.webview.url = server_.url() + "desktop/quick-ask";
    ASSERT_TRUE(app_->create_window(std::move(options)));
  }

  Result<json::value> publish(const std::string& label, json::array entries,
                              json::object extra = {}) {
    json::object args{{"entries", std::move(entries)}, {"origin", origin()}};
    for (auto& [key, value] : extra)
      args[key] = value;
    return backend_->invoke(label, "desktop_activity", args);
  }

  // The section as the tray shows it.
  json::array section() const {
    const std::optional<framework::TrayIcon> tray = app::find_tray(*app_);
    EXPECT_TRUE(tray);
    const json::value dump = json::parse(tray->dump());
    for (const json::value& entry : dump.at("menu").as_array()) {
      if (entry.as_object().contains("label") && entry.at("label") == kActivitySectionLabel)
        return entry.at("entries").as_array();
    }
    ADD_FAILURE() << "no activity section";
    return {};
  }
  std::vector<std::string> section_labels() const {
    std::vector<std::string> out;
    for (const json::value& entry : section())
      out.emplace_back(entry.at("label").as_string());
    return out;
  }
  // The readiness item of the tray's current menu: a rebuild makes a new one.
  framework::MenuItem readiness_item() const {
    return *framework::find_menu_item(app::find_tray(*app_)->menu(), "activity:readiness");
  }

  void choose(const std::string& id) {
    auto chosen = menus_->choose(app::kTrayId, id);
    ASSERT_TRUE(chosen) << id << ": " << chosen.error().message;
    backend_->pump();
  }

  // A revocation is carried out away from the menu's loop: waits, running the loop's work,
  // until `done` holds.
  bool pumped_until(const std::function<bool()>& done) {
    return backend_->pump_until(done, testing::kWaitCeiling);
  }

  std::vector<json::value> access_changes() const {
    std::vector<json::value> changes;
    for (const auto& change : events_named("desktop:access-changed")) {
      if (change.label == "main")
        changes.push_back(change.payload);
    }
    return changes;
  }

  std::vector<framework::headless::EventRecord> events_named(const std::string& name) const {
    std::vector<framework::headless::EventRecord> out;
    for (const auto& event : backend_->events()) {
      if (event.event == name)
        out.push_back(event);
    }
    return out;
  }

  void write_consents(const json::array& consents) const {
    home_.write("config/com.brisca.tellune/computer-access.json", json::serialize(consents));
  }
  json::object consent(std::string id, json::value conversation, json::value agent,
                       json::value agent_name) const {
    return {{"id", std::move(id)},          {"root", home_.path().string()},
            {"origin", origin()},           {"conversation_id", std::move(conversation)},
            {"agent_id", std::move(agent)}, {"agent_name", std::move(agent_name)}};
  }

  testing::TempDir server_dir_;
  testing::FakeMorvik server_{server_dir_.path()};
};

TEST_F(ActivityTest, AQuestionIsAnnouncedOnceForEachTimeItIsAskedInEachWindow) {
  open_window("quick-ask");
  const json::object ids{{"accountId", kAccount}, {"organizationId", kOrganization}};
  const json::array asking{entry(kA, "Cho phép xoá tệp?", nullptr, true)};
  const json::array answered{entry(kA, "Cho phép xoá tệp?", nullptr, false)};
  for (const json::array& list : {asking, asking, answered, asking})
    ASSERT_TRUE(publish("main", list, ids));
  ASSERT_TRUE(publish("quick-ask", asking, ids));
  // Without both ids nobody is told, but the entry is kept.
  ASSERT_TRUE(
      publish("quick-ask", {entry(kB, "Tiếp tục?", nullptr, true)}, {{"accountId", kAccount}}));

  const json::value said{{"account", kAccount},
                         {"organization", kOrganization},
                         {"title", "Cho phép xoá tệp?"},
                         {"path", "/chat"}};
  const auto questions = events_named("desktop:question");
  ASSERT_EQ(questions.size(), 3u);
  for (const auto& question : questions) {
    EXPECT_EQ(question.label, "main");
    EXPECT_EQ(question.payload, said);
  }
  EXPECT_EQ(activity::collect_activity_entries(*app_).size(), 2u);
}

TEST_F(ActivityTest, WindowsMergeByIdAndKeepTheirOwnConversation) {
  open_window("quick-ask");
  ASSERT_TRUE(publish("main", {entry(kA, "Từ cửa sổ chính")}, {{"conversationId", kConversation}}));
  ASSERT_TRUE(publish("quick-ask", {entry(kA, "Từ hỏi nhanh", kConversation)}));
  const std::vector<activity::Entry> merged = activity::collect_activity_entries(*app_);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].title, "Từ cửa sổ chính");
  EXPECT_EQ(merged[0].stop_conversation, kConversation);
  EXPECT_EQ(activity::conversation_for_window(*app_, "main"), kConversation);
  EXPECT_EQ(activity::conversation_for_window(*app_, "quick-ask"), std::nullopt);

  // An empty list empties the window and replaces its conversation with none.
  ASSERT_TRUE(publish("main", {}));
  EXPECT_EQ(activity::conversation_for_window(*app_, "main"), std::nullopt);
  EXPECT_EQ(activity::collect_activity_entries(*app_)[0].title, "Từ hỏi nhanh");

  // 40 entries over two windows: the tray gets the 30 smallest ids.
  json::array first, second;
  for (int n = 0; n < 20; ++n) {
    first.push_back(entry(numbered_id(2 * n + 1), "lẻ"));
    second.push_back(entry(numbered_id(2 * n), "chẵn"));
  }
  ASSERT_TRUE(publish("main", first));
  ASSERT_TRUE(publish("quick-ask", second));
  const std::vector<activity::Entry> shown = activity::collect_activity_entries(*app_);
  ASSERT_EQ(shown.size(), 30u);
  for (int n = 0; n < 30; ++n)
    EXPECT_EQ(shown[n].id, numbered_id(n));

  ASSERT_TRUE(activity::forget_window_activity(*app_, "quick-ask"));
  EXPECT_EQ(activity::collect_activity_entries(*app_).size(), 20u);
  EXPECT_EQ(section().size(), 2u + 20u);
}

// Checks that the command table cannot reach: the publishing window and the address its page
// really shows.
TEST_F(ActivityTest, OnlyConsoleWindowsShowingTheServerMayPublish) {
  // The start opened the floating character and the quick-ask panel: those are moved instead.
  const auto call = [&](const std::string& label, const std::string& url) {
    std::optional<framework::Window> window = app_->window(label);
    if (window) {
      EXPECT_TRUE(window->webview().navigate(url));
    } else {
      framework::WindowOptions options;
      options.webview.label = label;
      options.webview.url = url;
      auto created = app_->create_window(std::move(options));
      EXPECT_TRUE(created);
      window = *created;
    }
    return activity::desktop_activity(*app_, window->webview(), {}, std::nullopt, std::nullopt,
                                      std::nullopt, origin());
  };
  const std::string page = server_.url() + "desktop/quick-ask";
  EXPECT_TRUE(call("quick-ask-" + std::string(kB), page));
  EXPECT_EQ(call("quick-ask-x", page).error().message, "This window cannot publish activity.");
  EXPECT_EQ(call("blobby", page).error().message, "This window cannot publish activity.");
  EXPECT_EQ(call("quick-ask", "https://evil.example/").error().message,
            "Activity belongs to another server.");
}

TEST_F(ActivityTest, WithoutAServerOnlyACallWithoutOriginPasses) {
  write_settings({{"deployment", "server"}});
  const framework::Webview page = *app_->webview("main");
  const auto call = [&](std::optional<std::string> claimed) {
    return activity::desktop_activity(*app_, page, {}, std::nullopt, std::nullopt, std::nullopt,
                                      claimed);
  };
  EXPECT_TRUE(call(std::nullopt));
  EXPECT_EQ(call(origin()).error().message, "Activity belongs to another server.");
}

TEST_F(ActivityTest, TheSectionShowsEntriesConsentsAndTheFirstTenFolders) {
  write_consents({consent("c1", nullptr, nullptr, nullptr),
                  consent("c2", "abcdefghijkl", nullptr, nullptr),
                  consent("c3", nullptr, "agent-7", nullptr),
                  consent("c4", nullptr, "agent-8", "Trợ lý\nđêm"),
                  {{"id", "elsewhere"}, {"root", "/"}, {"origin", "https://other.example"}}});
  json::array grants;
  for (int n = 1; n <= 12; ++n)
    grants.push_back({{"path", "/home/p/d" + std::to_string(n)}, {"mode", "read_only"}});
  write_settings(
      {{"server_url", server_.url()}, {"deployment", "server"}, {"local_grants", grants}});
  const std::string long_title = "Dòng một\n" + std::string(100, 'x');
  ASSERT_TRUE(publish("main", {entry(kB, "Có thể dừng", kConversation), entry(kA, long_title)}));

  std::vector<std::string> want = {"Mức sẵn sàng của ứng dụng…",
                                   "Lấy lại quyền điều khiển màn hình",
                                   "Dòng một" + std::string(72, 'x'),
                                   "Có thể dừng",
                                   "Toàn bộ máy tính · cuộc trò chuyện mới",
                                   "Toàn bộ máy tính · abcdefgh",
                                   "Toàn bộ máy tính · agent-7",
                                   "Toàn bộ máy tính · Trợ lýđêm"};
  for (int n = 1; n <= 10; ++n)
    want.push_back("/home/p/d" + std::to_string(n));
  EXPECT_EQ(section_labels(), want);

  const json::array items = section();
  EXPECT_EQ(items[1].at("enabled"), false);
  EXPECT_EQ(items[2].at("entries"), json::parse(R"json([
    {"type":"item","id":"activity:open:0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60","label":"Mở","enabled":true,"accelerator":null},
    {"type":"item","id":"activity:stop:0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60","label":"Dừng","enabled":false,"accelerator":null}])json"));
  EXPECT_EQ(items[3].at("entries").at(1).at("enabled"), true);
  EXPECT_EQ(items[4].at("entries"), json::parse(R"json([
    {"type":"item","id":"activity:revoke:c1","label":"Thu hồi quyền truy cập","enabled":true,"accelerator":null}])json"));
  EXPECT_EQ(items[8].at("entries"), json::parse(R"json([
    {"type":"item","id":"activity:folder:/home/p/d1","label":"Thu hồi quyền truy cập thư mục","enabled":true,"accelerator":null}])json"));

  // Revoking one of the ten brings the eleventh into view.
  choose("activity:folder:/home/p/d3");
  ASSERT_TRUE(pumped_until([&] { return section_labels().back() == "/home/p/d11"; }));
  const std::vector<std::string> labels = section_labels();
  EXPECT_EQ(std::ranges::count(labels, "/home/p/d3"), 0);
}

TEST_F(ActivityTest, TheTrayIsReplacedOnlyWhenWhatItShowsChanged) {
  const json::array list{entry(kA, "Đang chạy")};
  ASSERT_TRUE(publish("main", list));
  const framework::MenuItem built = readiness_item();
  ASSERT_TRUE(publish("main", list));
  EXPECT_EQ(readiness_item(), built);
  ASSERT_TRUE(activity::forget_window_activity(*app_, "quick-ask"));
  EXPECT_EQ(readiness_item(), built);

  // A screen grant given elsewhere shows at the next refresh.
  screen::grant_screen_until(*app_, screen::Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(section()[1].at("enabled"), false);
  ASSERT_TRUE(refresh_activity_tray(*app_));
  EXPECT_NE(readiness_item(), built);
  EXPECT_EQ(section()[1].at("enabled"), true);

  choose("activity:screen");
  EXPECT_FALSE(screen::screen_grant_active(*app_));
  EXPECT_EQ(section()[1].at("enabled"), false);
}

TEST_F(ActivityTest, TheItemsOpenStopAndRevoke) {
  write_consents({consent("c1", kConversation, nullptr, nullptr)});
  write_settings(
      {{"server_url", server_.url()},
       {"deployment", "server"},
       {"local_grants", json::array{{{"path", "/home/p/work"}, {"mode", "read_only"}}}}});
  ASSERT_TRUE(
      publish("main", {entry(kA, "Dừng được", kConversation), entry(kB, "Không dừng được")}));
  const std::size_t evals = backend_->evals().size();

  choose("activity:open:" + std::string(kA));
  choose("activity:readiness");
  std::vector<std::string> moved;
  for (std::size_t i = evals; i < backend_->evals().size(); ++i)
    moved.push_back(backend_->evals()[i].script);
  EXPECT_EQ(moved, (std::vector<std::string>{app::navigation_script("/chat"),
                                             app::navigation_script("/desktop/readiness")}));

  // Stopping an entry that cannot be stopped does nothing, even when its id is chosen anyway.
  EXPECT_TRUE(on_activity_menu(*app_, "activity:stop:" + std::string(kB)));
  EXPECT_TRUE(on_activity_menu(*app_, "activity:stop:ffffffff-ffff-4fff-8fff-ffffffffffff"));
  choose("activity:stop:" + std::string(kA));
  const auto stops = events_named("desktop:stop-conversation");
  ASSERT_FALSE(stops.empty());
  for (const auto& stop : stops)
    EXPECT_EQ(stop.payload, json::value(kConversation));
  EXPECT_EQ(stops.size(), app_->webviews().size());

  // Revoking twice: the second finds nothing to remove, and still tells every window.
  choose("activity:revoke:c1");
  ASSERT_TRUE(pumped_until([&] { return access_changes().size() == 1; }));
  EXPECT_TRUE(on_activity_menu(*app_, "activity:revoke:c1"));
  EXPECT_EQ(screen::list_computer_grants(*app_).value().size(), 0u);
  choose("activity:folder:/home/p/work");
  ASSERT_TRUE(
      pumped_until([&] { return access_changes().size() == 3 && section_labels().size() == 4; }));
  EXPECT_EQ(saved().at("local_grants"), json::array());
  EXPECT_EQ(access_changes(),
            (std::vector<json::value>{json::parse(R"({"kind":"computer","id":"c1"})"),
                                      json::parse(R"({"kind":"computer","id":"c1"})"),
                                      json::parse(R"({"kind":"folder","path":"/home/p/work"})")}));
  EXPECT_EQ(section_labels(), (std::vector<std::string>{"Mức sẵn sàng của ứng dụng…",
                                                        "Lấy lại quyền điều khiển màn hình",
                                                        "Dừng được", "Không dừng được"}));
}

}  // namespace
}  // namespace tellune::companion
