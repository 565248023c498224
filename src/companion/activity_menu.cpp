#include "src/companion/activity_menu.hpp"

#include <boost/json/serialize.hpp>
#include <cstdio>

#include "base/text.hpp"
#include "src/app/app_services.hpp"
#include "src/app/navigation.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/companion/activity.hpp"
#include "src/local_work/grant_commands.hpp"
#include "src/screen/computer_access.hpp"
#include "src/screen/screen_control.hpp"

namespace tellune::companion {
namespace {

using activity::Entry;
using framework::MenuEntry;
using framework::MenuItem;
using framework::Submenu;

constexpr std::size_t kLabelCharacters = 80;
constexpr std::size_t kShownConversationCharacters = 8;
constexpr char kComputerPrefix[] = "Toàn bộ máy tính · ";
constexpr char kOpenPrefix[] = "activity:open:";
constexpr char kStopPrefix[] = "activity:stop:";
constexpr char kRevokePrefix[] = "activity:revoke:";
constexpr char kFolderPrefix[] = "activity:folder:";

std::string first_characters(std::string_view text, std::size_t count) {
  const std::u32string characters = code_points(text);
  return to_utf8(std::u32string_view(characters).substr(0, count));
}

Result<Submenu> submenu_of(std::string label, std::vector<Result<MenuItem>> items) {
  Submenu submenu{std::move(label), true, {}};
  for (Result<MenuItem>& item : items) {
    if (!item)
      return fail(item.error());
    submenu.entries.push_back({std::move(*item)});
  }
  return submenu;
}

Result<Submenu> entry_submenu(const Entry& entry) {
  return submenu_of(menu_label(entry.title), {MenuItem::make(kOpenPrefix + entry.id, "Mở", true),
                                              MenuItem::make(kStopPrefix + entry.id, "Dừng",
                                                             entry.stop_conversation.has_value())});
}

std::string consent_title(const screen::Consent& consent) {
  if (consent.agent_id)
    return kComputerPrefix + menu_label(consent.agent_name.value_or(*consent.agent_id));
  if (consent.conversation_id)
    return kComputerPrefix +
           menu_label(first_characters(*consent.conversation_id, kShownConversationCharacters));
  return std::string(kComputerPrefix) + "cuộc trò chuyện mới";
}

Result<Submenu> consent_submenu(const screen::Consent& consent) {
  return submenu_of(consent_title(consent),
                    {MenuItem::make(kRevokePrefix + consent.id, "Thu hồi quyền truy cập", true)});
}

Result<Submenu> folder_submenu(const settings::Grant& grant) {
  return submenu_of(
      menu_label(grant.path),
      {MenuItem::make(kFolderPrefix + grant.path, "Thu hồi quyền truy cập thư mục", true)});
}

void write_error_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Everything the section shows, as one text: a change of any of it changes the text.
Result<std::string> snapshot_text(const framework::App& app) {
  const std::vector<Entry> entries = activity::collect_activity_entries(app);
  const Result<std::vector<screen::Consent>> consents = screen::list_computer_grants(app);
  if (!consents)
    return fail(consents.error());
  const settings::Settings saved = app::settings_of(app).load_settings().settings;
  const boost::json::array state{json::to_value(entries), json::to_value(*consents),
                                 json::to_value(saved.local_grants),
                                 screen::screen_grant_active(app)};
  return boost::json::serialize(state);
}

Result<void> after_revocation(const framework::App& app, const boost::json::object& changed) {
  app.emit_all("desktop:access-changed", changed);
  return refresh_activity_tray(app);
}

// The open and stop items of the entries shown; the page publishes what changes, so neither
// touches the entries or the tray.
Result<void> run_entry_item(const framework::App& app, std::string_view id) {
  for (const Entry& entry : activity::collect_activity_entries(app)) {
    if (id == kOpenPrefix + entry.id)
      return app::navigate_main(app, entry.path);
    if (id == kStopPrefix + entry.id && entry.stop_conversation) {
      app.emit_all("desktop:stop-conversation", boost::json::string(*entry.stop_conversation));
      return {};
    }
  }
  return {};
}

}  // namespace

std::string menu_label(std::string_view text) {
  std::u32string kept;
  for (const char32_t c : code_points(text)) {
    if (c >= 32 && !(c >= 127 && c <= 159))
      kept.push_back(c);
  }
  return to_utf8(std::u32string_view(kept).substr(0, kLabelCharacters));
}

Result<Submenu> add_activity_tray_section(const framework::App& app) {
  Submenu section{kActivitySectionLabel, true, {}};
  auto readiness = MenuItem::make("activity:readiness", "Mức sẵn sàng của ứng dụng…", true);
  if (!readiness)
    return fail(readiness.error());
  auto screen_item = MenuItem::make("activity:screen", "Lấy lại quyền điều khiển màn hình",
                                    screen::screen_grant_active(app));
  if (!screen_item)
    return fail(screen_item.error());
  section.entries.push_back({std::move(*readiness)});
  section.entries.push_back({std::move(*screen_item)});

  auto add = [&](Result<Submenu> submenu) -> Result<void> {
    if (!submenu)
      return fail(submenu.error());
    section.entries.push_back({std::move(*submenu)});
    return {};
  };
  for (const Entry& entry : activity::collect_activity_entries(app)) {
    if (auto added = add(entry_submenu(entry)); !added)
      return fail(added.error());
  }
  Result<std::vector<screen::Consent>> consents = screen::list_computer_grants(app);
  if (!consents) {
    write_error_line("activity consents: " + consents.error().message + "\n");
    consents = std::vector<screen::Consent>{};
  }
  for (const screen::Consent& consent : *consents) {
    if (auto added = add(consent_submenu(consent)); !added)
      return fail(added.error());
  }
  const settings::Settings saved = app::settings_of(app).load_settings().settings;
  const std::size_t folders = std::min(saved.local_grants.size(), kShownFolderGrants);
  for (std::size_t i = 0; i < folders; ++i) {
    if (auto added = add(folder_submenu(saved.local_grants[i])); !added)
      return fail(added.error());
  }
  return section;
}

Result<void> refresh_activity_tray(const framework::App& app) {
  const Result<std::string> text = snapshot_text(app);
  if (!text)
    return fail(text.error());
  auto guard = app.state<activity::TraySnapshot>().lock();
  if (!guard)
    return fail(guard.error());
  if ((*guard)->text == *text)
    return {};
  if (auto rebuilt = app::upward_hooks(app).rebuild_tray_menu(app); !rebuilt)
    return rebuilt;
  (*guard)->text = *text;
  return {};
}

Result<void> on_activity_menu(const framework::App& app, std::string_view id) {
  if (id == "activity:readiness")
    return app::navigate_main(app, "/desktop/readiness");
  if (id == "activity:screen") {
    screen::take_back_screen(app);
    return refresh_activity_tray(app);
  }
  if (id.starts_with(kRevokePrefix)) {
    const std::string consent(id.substr(std::string_view(kRevokePrefix).size()));
    if (auto revoked = screen::revoke_computer_grant(app, consent); !revoked)
      return revoked;
    return after_revocation(app, {{"kind", "computer"}, {"id", consent}});
  }
  if (id.starts_with(kFolderPrefix)) {
    const std::string path(id.substr(std::string_view(kFolderPrefix).size()));
    const local_work::Revocation revocation = local_work::revoke_folder(app, path);
    if (!revocation.revoked)
      return fail(revocation.reply.error());
    // Gone from the settings: the windows and the tray hear of it even when a later step failed.
    const Result<void> told = after_revocation(app, {{"kind", "folder"}, {"path", path}});
    if (!revocation.reply)
      return fail(revocation.reply.error());
    return told;
  }
  return run_entry_item(app, id);
}

std::optional<std::string_view> activity_revoke_order(std::string_view id) {
  if (id.starts_with(kRevokePrefix))
    return app::kComputerAccessOrder;
  if (id.starts_with(kFolderPrefix))
    return app::kKeychainOrder;
  return std::nullopt;
}

}  // namespace tellune::companion
