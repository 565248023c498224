#include "src/companion/activity.hpp"

#include <algorithm>

#include "base/url/url.hpp"
#include "base/uuid.hpp"
#include "src/app/app_services.hpp"
#include "src/app/navigation.hpp"
#include "src/companion/activity_menu.hpp"
#include "src/companion/quick_ask.hpp"

namespace tellune::companion::activity {
namespace {

constexpr std::size_t kMaxPathBytes = 512;
constexpr std::size_t kMaxTitleBytes = 1024;

Result<void> check_entry(const Entry& entry) {
  if (!is_uuid_text(entry.id))
    return fail("Invalid activity id.");
  if (!app::is_console_path(entry.path) || entry.path.size() > kMaxPathBytes ||
      entry.title.size() > kMaxTitleBytes)
    return fail("Invalid activity entry.");
  if (entry.stop_conversation && !is_uuid_text(*entry.stop_conversation))
    return fail("Invalid conversation id.");
  return {};
}

std::optional<std::string> origin_of(std::string_view address) {
  const Result<url::Url> parsed = url::Url::parse(address);
  if (!parsed || parsed->origin().is_opaque())
    return std::nullopt;
  return parsed->origin().serialize();
}

// The page's own claim must name the saved server, and so must the address the calling web
// view actually shows: a page of another site could otherwise claim the server's origin.
Result<void> check_server(const framework::App& app, const framework::Webview& caller,
                          const std::optional<std::string>& claimed) {
  const std::optional<std::string> saved =
      app::settings_of(app).load_settings().settings.server_url;
  const std::optional<std::string> server =
      saved && !saved->empty() ? origin_of(*saved) : std::nullopt;
  if (claimed != server)
    return fail("Activity belongs to another server.");
  if (server) {
    const Result<std::string> shown = caller.url();
    if (!shown || origin_of(*shown) != server)
      return fail("Activity belongs to another server.");
  }
  return {};
}

bool may_publish(std::string_view label) {
  return label == "main" || is_quick_ask_label(label);
}

Result<void> check_call(const framework::App& app, const framework::Webview& caller,
                        const std::vector<Entry>& entries,
                        const std::optional<std::string>& conversation_id,
                        const std::optional<std::string>& account_id,
                        const std::optional<std::string>& organization_id,
                        const std::optional<std::string>& origin) {
  if (entries.size() > kMaxEntries)
    return fail("Too many activity entries.");
  for (const Entry& entry : entries) {
    if (auto checked = check_entry(entry); !checked)
      return checked;
  }
  if (conversation_id && !is_uuid_text(*conversation_id))
    return fail("Invalid conversation id.");
  if (auto checked = check_server(app, caller, origin); !checked)
    return checked;
  if ((account_id && !is_uuid_text(*account_id)) ||
      (organization_id && !is_uuid_text(*organization_id)))
    return fail("Invalid account context.");
  if (!may_publish(caller.window_label()))
    return fail("This window cannot publish activity.");
  return {};
}

bool was_question(const std::vector<Entry>& entries, const std::string& id) {
  return std::ranges::any_of(entries,
                             [&](const Entry& entry) { return entry.question && entry.id == id; });
}

// Stores the window's new list and gives its questions that the previous list did not ask.
Result<std::vector<Entry>> replace_entries(const framework::App& app, const std::string& label,
                                           const std::vector<Entry>& entries) {
  auto guard = app.state<WindowEntries>().lock();
  if (!guard)
    return fail(guard.error());
  std::vector<Entry>& stored = (*guard)->by_window[label];
  std::vector<Entry> asked;
  for (const Entry& entry : entries) {
    if (entry.question && !was_question(stored, entry.id))
      asked.push_back(entry);
  }
  stored = entries;
  return asked;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  return Uuid::parse(text).has_value();
}

Result<void> desktop_activity(const framework::App& app, const framework::Webview& caller,
                              const std::vector<Entry>& entries,
                              const std::optional<std::string>& conversation_id,
                              const std::optional<std::string>& account_id,
                              const std::optional<std::string>& organization_id,
                              const std::optional<std::string>& origin) {
  if (auto checked =
          check_call(app, caller, entries, conversation_id, account_id, organization_id, origin);
      !checked)
    return checked;
  const std::string label = caller.window_label();
  {
    auto guard = app.state<WindowConversations>().lock();
    if (!guard)
      return fail(guard.error());
    (*guard)->by_window[label] = conversation_id;
  }
  const Result<std::vector<Entry>> asked = replace_entries(app, label, entries);
  if (!asked)
    return fail(asked.error());
  // Without both ids the console cannot tell whose question it is, so it hears of none.
  if (account_id && organization_id) {
    for (const Entry& entry : *asked) {
      app.emit_to("main", "desktop:question",
                  boost::json::object{{"account", *account_id},
                                      {"organization", *organization_id},
                                      {"title", entry.title},
                                      {"path", entry.path}});
    }
  }
  return refresh_activity_tray(app);
}

std::optional<std::string> conversation_for_window(const framework::App& app,
                                                   std::string_view label) {
  auto guard = app.state<WindowConversations>().lock_ignoring_poison();
  const auto found = guard->by_window.find(label);
  return found == guard->by_window.end() ? std::nullopt : found->second;
}

Result<void> forget_window_activity(const framework::App& app, std::string_view label) {
  {
    auto guard = app.state<WindowEntries>().lock();
    if (!guard)
      return fail(guard.error());
    if (const auto found = (*guard)->by_window.find(label); found != (*guard)->by_window.end())
      (*guard)->by_window.erase(found);
  }
  {
    auto guard = app.state<WindowConversations>().lock();
    if (!guard)
      return fail(guard.error());
    if (const auto found = (*guard)->by_window.find(label); found != (*guard)->by_window.end())
      (*guard)->by_window.erase(found);
  }
  return refresh_activity_tray(app);
}

std::vector<Entry> collect_activity_entries(const framework::App& app) {
  std::map<std::string, Entry> merged;
  {
    auto guard = app.state<WindowEntries>().lock_ignoring_poison();
    for (const auto& [label, entries] : guard->by_window) {
      for (const Entry& entry : entries) {
        const auto [kept, added] = merged.try_emplace(entry.id, entry);
        if (!added && entry.stop_conversation)
          kept->second.stop_conversation = entry.stop_conversation;
      }
    }
  }
  std::vector<Entry> out;
  for (auto& [id, entry] : merged) {
    if (out.size() == kMaxEntries)
      break;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tellune::companion::activity
