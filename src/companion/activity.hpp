#pragma once

// What a page says its agents are doing, for the tray's activity section.

#include <optional>
#include <string>

#include "base/json/codec.hpp"

namespace tellune::companion::activity {

// One activity a page publishes. Keys are matched exactly (`stop_conversation` in snake case);
// any other key is skipped.
struct Entry {
  std::string id;
  std::string title;
  // The console path that opens the activity.
  std::string path;
  // The conversation the tray's stop action ends; none when it cannot be stopped.
  std::optional<std::string> stop_conversation;
  // Whether the activity waits for the person's answer.
  bool question = false;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (id, title, path, stop_conversation, question))
inline constexpr std::string_view kEntryDefaulted[] = {"question"};
TELLUNE_JSON_RECORD(Entry, .defaulted = kEntryDefaulted)

}  // namespace tellune::companion::activity
