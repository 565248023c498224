#pragma once

// What the console pages say is going on in them: each window publishes its whole current list
// of activity entries (work the person may open or stop, some of it questions waiting for an
// answer) and the conversation it shows. The lists live in memory for the run; the tray's
// activity section shows them merged.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/webview.hpp"

namespace tellune::companion::activity {

// One activity a page publishes. Keys are matched exactly (`stop_conversation` in snake case);
// any other key is skipped.
struct Entry {
  // A UUID in any of its text forms, kept exactly as sent.
  std::string id;
  std::string title;
  // The console path that opens the activity.
  std::string path;
  // The conversation the tray's stop action ends; none when it cannot be stopped.
  std::optional<std::string> stop_conversation;
  // Whether the activity waits for the person's answer.
  bool question = false;

  friend bool operator==(const Entry&, const Entry&) = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (id, title, path, stop_conversation, question))
inline constexpr std::string_view kEntryDefaulted[] = {"question"};
TELLUNE_JSON_RECORD(Entry, .defaulted = kEntryDefaulted)

// A page publishes at most this many entries; the tray shows at most this many.
inline constexpr std::size_t kMaxEntries = 30;

// The managed states, each behind its own lock. No operation holds two of them at once, and
// the tray's refresh takes TraySnapshot before it reads WindowEntries.
struct WindowEntries {
  std::map<std::string, std::vector<Entry>, std::less<>> by_window;
};
struct WindowConversations {
  std::map<std::string, std::optional<std::string>, std::less<>> by_window;
};
// What the tray's activity section was last built from; empty before the first build.
struct TraySnapshot {
  std::string text;
};

// The IPC command `desktop_activity`: checks the whole call first (limits, ids, paths, the
// server it belongs to, the publishing window), then replaces the window's entries and
// conversation, announces each new question to the console as "desktop:question" and
// refreshes the tray. A refused call changes nothing.
Result<void> desktop_activity(const framework::App& app, const framework::Webview& caller,
                              const std::vector<Entry>& entries,
                              const std::optional<std::string>& conversation_id,
                              const std::optional<std::string>& account_id,
                              const std::optional<std::string>& organization_id,
                              const std::optional<std::string>& origin);

// The conversation the window published last; none when it published none or never published.
std::optional<std::string> conversation_for_window(const framework::App& app,
                                                   std::string_view label);

// Drops a closed window's entries and conversation, then refreshes the tray.
Result<void> forget_window_activity(const framework::App& app, std::string_view label);

// Every window's entries merged by id (in byte order of the ids, at most kMaxEntries): the
// first one met of each id, with the stop conversation of any later one that has it.
std::vector<Entry> collect_activity_entries(const framework::App& app);

// Whether `text` is a UUID in one of its four text forms.
bool is_uuid_text(std::string_view text);

}  // namespace tellune::companion::activity
