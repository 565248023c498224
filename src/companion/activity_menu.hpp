#pragma once

// The tray's section of what the agents are doing on this computer and what they may touch:
// the readiness page, taking the screen back, the published activity entries, the whole-computer
// consents and the folder grants, with the actions of their items.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"

namespace tellune::companion {

inline constexpr char kActivityItemPrefix[] = "activity:";
inline constexpr char kActivitySectionLabel[] = "Hoạt động và quyền truy cập";
// Only this many folder grants are shown, in their stored order.
inline constexpr std::size_t kShownFolderGrants = 10;

// A menu label made from data: control characters (C0, DEL and C1) removed, then cut to its
// first 80 characters, so that no page or file can break a menu line or widen it without end.
std::string menu_label(std::string_view text);

// The submenu "Hoạt động và quyền truy cập", made afresh from the current state. Fails with the
// menu system's error.
Result<framework::Submenu> add_activity_tray_section(const framework::App& app);

// Builds the tray menu again when what the section shows changed since its last build; a
// failed build keeps the old record, so the next refresh tries again.
Result<void> refresh_activity_tray(const framework::App& app);

// Carries out the activity item `id`; the error is what the floating character should say.
Result<void> on_activity_menu(const framework::App& app, std::string_view id);

// For an item that takes a grant back, which rewrites its store (and, for a folder, asks the
// keychain), the order it is carried out in away from the menu's loop, which never waits on
// either (app::kComputerAccessOrder, app::kKeychainOrder); none for any other item.
std::optional<std::string_view> activity_revoke_order(std::string_view id);

}  // namespace tellune::companion
