#include "src/companion/blobby_menu.hpp"

#include <cmath>

#include "src/settings/cast.hpp"

namespace tellune::companion {
namespace {

using framework::MenuEntry;
using framework::MenuItem;

std::size_t nearest_preset(double size) {
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < kSizePresets.size(); ++i) {
    if (std::abs(kSizePresets[i].size - size) < std::abs(kSizePresets[nearest].size - size))
      nearest = i;
  }
  return nearest;
}

bool wears(const settings::Settings& settings, const std::string& cast_id) {
  const auto* face = std::get_if<settings::CastCharacter>(&settings.blobby.character);
  return face != nullptr && face->id == cast_id;
}

}  // namespace

Result<BlobbyMenuItems> add_blobby_menu_items(const settings::Settings& settings) {
  auto show = MenuItem::make_check("show-blobby", "Hiện blobby", true, settings.blobby.enabled,
                                   "CmdOrCtrl+Shift+B");
  if (!show)
    return fail(show.error());
  auto customize = MenuItem::make("customize-blobby", "Tuỳ chỉnh blobby…", true);
  if (!customize)
    return fail(customize.error());
  BlobbyMenuItems items{.cast = {}, .sizes = {}, .show = *show, .customize = *customize};
  const std::size_t checked = nearest_preset(settings.blobby.size);
  for (std::size_t i = 0; i < kSizePresets.size(); ++i) {
    auto item = MenuItem::make_check(kSizePresets[i].id, kSizePresets[i].label, true, i == checked);
    if (!item)
      return fail(item.error());
    items.sizes.push_back(*item);
  }
  for (const settings::CastMember& member : settings::load_cast()) {
    auto item = MenuItem::make_check(kCastItemPrefix + member.id, member.name, true,
                                     wears(settings, member.id));
    if (!item)
      return fail(item.error());
    items.cast.emplace_back(member.id, *item);
  }
  return items;
}

Result<void> sync_blobby_menu_checks(const BlobbyMenuItems& items,
                                     const settings::Settings& settings) {
  items.show.set_checked(settings.blobby.enabled);
  const std::size_t checked = nearest_preset(settings.blobby.size);
  for (std::size_t i = 0; i < items.sizes.size(); ++i)
    items.sizes[i].set_checked(i == checked);
  for (const auto& [id, item] : items.cast)
    item.set_checked(wears(settings, id));
  return {};
}

framework::Submenu add_blobby_submenu(const BlobbyMenuItems& items) {
  framework::Submenu sizes{"Kích thước", true, {}};
  for (const MenuItem& item : items.sizes)
    sizes.entries.push_back({item});
  framework::Submenu blobby{
      "Blobby", true, {{items.show}, {std::move(sizes)}, {framework::MenuSeparator{}}}};
  for (const auto& [id, item] : items.cast)
    blobby.entries.push_back({item});
  blobby.entries.push_back({framework::MenuSeparator{}});
  blobby.entries.push_back({items.customize});
  return blobby;
}

}  // namespace tellune::companion
