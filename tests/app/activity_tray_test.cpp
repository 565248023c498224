// The real program's activity section and notifications as the desktop sees them: a console
// page publishes its activity and asks for an approval notification; a panel reads the tray
// menu over the session bus and clicks its items; a notification server shows the approval and
// presses its button. The page hears every answer.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/app_process.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/notification_server.hpp"
#include "tests/support/tray_panel.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr char kSection[] = "Hoạt động và quyền truy cập";
constexpr char kStoppable[] = "0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60";
constexpr char kConversation[] = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr char kConsent[] = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";

// The dashboard listens for the answers, publishes two entries (one that can be stopped, one
// whose title runs over two lines) and asks for an approval.
std::string page_script() {
  return R"js(
window.__morvikNavigate = (path) => window.fakeMorvik.report({navigated: path});
if (location.pathname === '/dashboard') (async () => {
  for (const name of ['desktop:stop-conversation', 'desktop:access-changed', 'desktop:approval'])
    await fakeMorvik.listen(name);
  await fakeMorvik.invoke('desktop_activity', {origin: location.origin, entries: [
    {id: ')js" +
         std::string(kStoppable) + R"js(', title: 'Bản dựng', path: '/runs/7',
     stop_conversation: ')js" +
         kConversation + R"js('},
    ['f0000000-0000-4000-8000-000000000000', 'Dòng một\n' + 'x'.repeat(100), '/chat', null]]});
  await fakeMorvik.invoke('notify', {notice: {kind: 'approval', title: 'Cần duyệt',
    body: 'Agent muốn chạy lệnh', path: '/runs/7', approval_id: 'ap-7',
    approve_label: 'Duyệt', reject_label: 'Từ chối'}});
})();
)js";
}

const json::object* labelled(const json::array& entries, std::string_view label) {
  for (const json::value& entry : entries) {
    if (const auto* own = entry.as_object().if_contains("label"); own && own->as_string() == label)
      return &entry.as_object();
  }
  return nullptr;
}

// The section as the panel sees it, each entry as "label" or "label [disabled]", submenus
// followed by their entries in braces.
std::string outline(const json::array& entries) {
  std::string out;
  for (const json::value& entry : entries) {
    const json::object& object = entry.as_object();
    if (!out.empty())
      out += " | ";
    out += object.at("label").as_string();
    if (!object.at("enabled").as_bool())
      out += " [disabled]";
    if (const auto* inner = object.if_contains("entries"); inner && !inner->as_array().empty())
      out += " {" + outline(inner->as_array()) + "}";
  }
  return out;
}

std::string section_outline(const TrayPanel& panel) {
  const json::array layout = panel.layout();
  const json::object* section = labelled(layout, kSection);
  return section ? outline(section->at("entries").as_array()) : "<no section>";
}

TEST(AppActivityTray, APanelShowsTheActivityAndItsItemsAndTheApprovalAnswerThePage) {
  AppDesk desk;
  FakeNotificationServer notices;
  TempDir server_dir;
  FakeMorvik server(server_dir.path());
  server.set_page_script(page_script());
  std::filesystem::create_directories(desk.config_dir());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  std::ofstream(desk.settings_file()) << json::serialize(json::object{
      {"server_url", server.url()},
      {"deployment", "server"},
      {"local_grants", json::array{{{"path", "/home/p/work"}, {"mode", "read_only"}}}}});
  std::ofstream(desk.config_dir() / "computer-access.json")
      << json::serialize(json::array{{{"id", kConsent},
                                      {"root", desk.home().string()},
                                      {"origin", origin},
                                      {"conversation_id", nullptr},
                                      {"agent_id", "agent-7"},
                                      {"agent_name", "Trợ lý"}}});

  AppProcess app(desk, {});
  server.wait_reports({{"report.command", "desktop_activity"}, {"report.ok", "true"}}, 1,
                      kAppStart);
  const auto panel = TrayPanel::find(app.pid(), "tray", kAppStart);
  ASSERT_TRUE(panel) << "no tray menu on the session bus";
  const std::string want =
      "Mức sẵn sàng của ứng dụng… | Lấy lại quyền điều khiển màn hình [disabled] | "
      "Bản dựng {Mở | Dừng} | Dòng một" +
      std::string(72, 'x') +
      " {Mở | Dừng [disabled]} | Toàn bộ máy tính · Trợ lý {Thu hồi quyền truy cập} | "
      "/home/p/work {Thu hồi quyền truy cập thư mục}";
  EXPECT_TRUE(wait_until([&] { return section_outline(*panel) == want; }, kAppStart))
      << section_outline(*panel);

  ASSERT_TRUE(panel->click({kSection, "Bản dựng", "Dừng"}));
  const auto stopped =
      server.wait_reports({{"report.event", "desktop:stop-conversation"}}, 1, kAppStart);
  // The bridge hands listeners the whole event, its payload inside.
  EXPECT_EQ(stopped[0].at("payload").at("payload"), json::value(kConversation));
  ASSERT_TRUE(panel->click({kSection, "Bản dựng", "Mở"}));
  server.wait_reports({{"report.navigated", "/runs/7"}}, 1, kAppStart);

  ASSERT_TRUE(panel->click({kSection, "Toàn bộ máy tính · Trợ lý", "Thu hồi quyền truy cập"}));
  const auto revoked =
      server.wait_reports({{"report.event", "desktop:access-changed"}}, 1, kAppStart);
  EXPECT_EQ(revoked[0].at("payload").at("payload"),
            json::value(json::object{{"kind", "computer"}, {"id", kConsent}}));
  EXPECT_TRUE(wait_until(
      [&] { return section_outline(*panel).find("Toàn bộ máy tính") == std::string::npos; },
      kAppStart))
      << section_outline(*panel);

  const json::value shown = notices.next_notify(kAppStart);
  ASSERT_TRUE(shown.is_object()) << shown;
  EXPECT_EQ(shown.at("summary"), "Cần duyệt");
  EXPECT_EQ(shown.at("actions"),
            (json::array{"default", "Mở", "approve", "Duyệt", "reject", "Từ chối"}));
  notices.invoke(static_cast<int>(shown.at("id").as_int64()), "approve");
  const auto answered = server.wait_reports({{"report.event", "desktop:approval"}}, 1, kAppStart);
  EXPECT_EQ(json::serialize(answered[0].at("payload").at("payload")),
            R"({"approval_id":"ap-7","approved":true})");
}

}  // namespace
}  // namespace tellune::testing
