#pragma once

// The floating character's menu items, shared by the tray menu and the character's own menu:
// show or hide it, its three sizes, customising it, and one face per member of the built-in
// cast. The items are made once; their check marks follow the settings.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "framework/menu.hpp"
#include "src/settings/settings.hpp"

namespace tellune::companion {

inline constexpr char kCastItemPrefix[] = "blobby-cast-";

// The size presets, smallest first, with the ids of their items.
struct SizePreset {
  const char* id;
  const char* label;
  double size;
};
inline constexpr std::array<SizePreset, 3> kSizePresets = {{
    {"blobby-size-small", "Nhỏ", 0.75},
    {"blobby-size-medium", "Vừa", 1.0},
    {"blobby-size-large", "Lớn", 1.35},
}};

struct BlobbyMenuItems {
  // Pairs of a cast member's id and its item, in the cast's order.
  std::vector<std::pair<std::string, framework::MenuItem>> cast;
  // In the order of kSizePresets.
  std::vector<framework::MenuItem> sizes;
  framework::MenuItem show;
  framework::MenuItem customize;
};

// Makes the items with their check marks from `settings`.
Result<BlobbyMenuItems> add_blobby_menu_items(const settings::Settings& settings);

// Checks the show item when the character is shown, the size item whose preset is nearest to
// the saved size, and the cast item of the saved face.
Result<void> sync_blobby_menu_checks(const BlobbyMenuItems& items,
                                     const settings::Settings& settings);

// The submenu "Blobby": the show item, "Kích thước" with the sizes, a separator, the faces, a
// separator and the customise item.
framework::Submenu add_blobby_submenu(const BlobbyMenuItems& items);

}  // namespace tellune::companion
