#pragma once

// The shell's preferences as the console's settings screen shows and changes them: whether
// closing the console keeps the application running, whether an unread count is shown, and
// whether the application starts at login (asked of the system each time, never saved), with
// the rest of what the page displays in one record.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/shortcuts.hpp"
#include "src/shell/window_view.hpp"

namespace tellune::shell {

struct DesktopState {
  std::string connection_revision;
  settings::Appearance appearance;
  settings::BlobbySettings blobby;
  std::vector<settings::PinnedAgent> pinned;
  std::vector<BindingRow> shortcuts;
  WindowView window;
};
BOOST_DESCRIBE_STRUCT(DesktopState, (),
                      (connection_revision, appearance, blobby, pinned, shortcuts, window))
TELLUNE_JSON_RECORD(DesktopState)

// Never fails; start at login reads as off when the system cannot tell.
DesktopState desktop_state(const framework::App& app);

// Start at login first (a refusal changes nothing else: "Cannot change whether Tellune opens
// at login: {reason}"), then the two saved preferences; switching the badge off clears a shown
// count.
Result<void> set_window_preferences(const framework::App& app, const WindowView& preferences);

// Shows `count` on the console window and in the tray tooltip while the badge preference is on
// and the count is not 0; clears both otherwise.
Result<void> set_badge(const framework::App& app, std::uint32_t count);

}  // namespace tellune::shell
