#pragma once

// The quick-ask panel: a small borderless window above all others on the server's page
// "desktop/quick-ask", summoned by shortcut, menu or deep link onto the monitor under the
// pointer. It hides when it loses the focus unless its page pinned it or has a picker open.
// Besides the main panel "quick-ask", windows labelled "quick-ask-" and a UUID count as panels
// for the page commands, though nothing here opens one.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/settings.hpp"

namespace tellune::companion {

inline constexpr char kQuickAskLabel[] = "quick-ask";
inline constexpr char kNoServerForQuickAsk[] = "No server yet - connect the console to one first.";
inline constexpr char kNoMonitorForQuickAsk[] = "No monitor to show quick ask on.";

// The panel's inner width and the bounds of its height, in logical pixels.
// The panel's rounded corners.
inline constexpr double kPanelCornerRadius = 16;
inline constexpr double kQuickAskWidth = 680;
inline constexpr double kQuickAskMinHeight = 64;
inline constexpr double kQuickAskMaxHeight = 560;

// What the panel's page asked of it. Shared by the Panels map and the window's event handler,
// which reads the flags without the map's lock.
struct Panel {
  std::atomic<bool> pinned = false;
  std::atomic<bool> picker_open = false;
};

// Managed state: the registered panels by window label. The lock is held for a lookup, an
// insertion or a removal only, never across a window operation.
struct Panels {
  std::map<std::string, std::shared_ptr<Panel>, std::less<>> by_label;
};

// Whether `label` names an additional panel: "quick-ask-" followed by a UUID in any form the
// UUID reader takes.
bool is_extra_quick_ask_label(std::string_view label);
// Whether `label` names a panel: "quick-ask" or an additional panel's label.
bool is_quick_ask_label(std::string_view label);

// The reply of desktop_is_focused.
struct FocusState {
  bool focused = false;
  std::optional<std::string> conversation_id;
};
BOOST_DESCRIBE_STRUCT(FocusState, (), (focused, conversation_id))
TELLUNE_JSON_RECORD(FocusState)

// The panel "quick-ask", or a new one (hidden) on `server` when there is none: "No server yet -
// connect the console to one first." without a server.
Result<framework::Window> ensure_quick_ask_window(const framework::App& app,
                                                  const std::optional<std::string>& server,
                                                  const settings::Appearance& appearance);

// Builds the panel "quick-ask", hidden, on the server page "desktop/quick-ask" in the theme of
// `appearance`, and registers its Panel (replacing an older one) and its window-event handler.
Result<framework::Window> create_quick_ask_window(const framework::App& app,
                                                  const std::string& server,
                                                  const settings::Appearance& appearance);

// Hides the panel when it is visible, focused or not; otherwise places it under the pointer,
// shows and focuses it and sends it "desktop:quick-ask" with the captured context.
Result<void> toggle_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                              const settings::Appearance& appearance);

// Places, shows and focuses the panel and sends it "desktop:quick-focus".
Result<void> focus_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                             const settings::Appearance& appearance);

enum class Dictation { kStart, kStop };

// Starting shows the panel when it is hidden (as toggling does) and sends "desktop:dictate"
// with "start"; stopping only sends "stop" (creating the panel hidden when there is none).
Result<void> dictate_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                               const settings::Appearance& appearance, Dictation dictation);

// Puts the panel's top centre on the monitor under the pointer (else the primary one), 20 %
// down from the monitor's top, horizontally centred.
Result<void> place_quick_ask(const framework::App& app, const framework::Window& window);

// The page commands. The first three act on the calling panel's Panel: "Quick Ask window
// required" for a window that is no panel, "Quick Ask panel is unavailable" for one without
// a registered Panel.
Result<bool> quick_ask_pinned(const framework::App& app, const framework::Window& window);
// An additional panel is first kept above other windows or not, as it is pinned.
Result<void> set_quick_ask_pinned(const framework::App& app, const framework::Window& window,
                                  bool pinned);
Result<void> set_quick_ask_picker_open(const framework::App& app, const framework::Window& window,
                                       bool open);
// 680 wide; the height clamped to 64..560, 64 for a height that is not a number.
Result<void> resize_quick_ask(const framework::Window& window, double height);
// Hides the panel "quick-ask"; any other calling window is closed.
Result<void> hide_quick_ask(const framework::Window& window);
// Whether the console or a panel has the keyboard focus, with the conversation that window
// published last.
Result<FocusState> desktop_is_focused(const framework::App& app);

}  // namespace tellune::companion
