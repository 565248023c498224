#include "src/companion/blobby.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "src/app/app_services.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/settings/cast.hpp"

namespace tellune::companion {
namespace {

constexpr std::size_t kMaxAgentIdCharacters = 64;
constexpr std::size_t kMaxAgentTextCharacters = 200;
constexpr std::size_t kMaxSeedCharacters = 64;

// Not blank, and at most `most` characters counted untrimmed.
bool fits(std::string_view text, std::size_t most) {
  return !trim_white_space(text).empty() && char_count(text) <= most;
}

bool valid_slot(const std::optional<std::uint8_t>& slot) {
  return !slot || (*slot >= 1 && *slot <= 10);
}

Result<void> check(const settings::CastCharacter& face) {
  const auto cast = settings::load_cast();
  if (std::ranges::none_of(cast, [&](const auto& member) { return member.id == face.id; }))
    return fail(face.id + " is not one of the cast.");
  return {};
}

Result<void> check(const settings::AgentCharacter& face) {
  if (fits(face.agent_id, kMaxAgentIdCharacters) && fits(face.slug, kMaxAgentTextCharacters) &&
      fits(face.name, kMaxAgentTextCharacters) && valid_slot(face.color_slot))
    return {};
  return fail("That agent cannot be blobby's face.");
}

Result<void> check(const settings::CustomCharacter& face) {
  if (fits(face.seed, kMaxSeedCharacters) && valid_slot(face.color_slot))
    return {};
  return fail("A face of your own needs a name of up to 64 characters.");
}

// The menus and the window follow what was just saved; a failed save is given unchanged and
// nothing is applied.
Result<void> apply_saved(const framework::App& app, const Result<settings::Settings>& saved) {
  if (!saved)
    return fail(saved.error());
  return app::upward_hooks(app).apply_blobby_settings(app, *saved);
}

}  // namespace

double normalized_blobby_size(double size) {
  return std::isfinite(size) ? std::clamp(size, kMinBlobbySize, kMaxBlobbySize) : 1.0;
}

Result<void> validate_character(const settings::Character& character) {
  return std::visit([](const auto& face) { return check(face); }, character);
}

Result<void> set_blobby(const framework::App& app, const settings::BlobbySettings& blobby) {
  if (auto valid = validate_character(blobby.character); !valid)
    return valid;
  settings::BlobbySettings kept = blobby;
  kept.size = normalized_blobby_size(blobby.size);
  return apply_saved(app, app::settings_of(app).save_blobby_settings(std::move(kept)));
}

Result<void> resize_blobby(const framework::App& app, double size) {
  return apply_saved(app, app::settings_of(app).set_blobby_size(normalized_blobby_size(size)));
}

Result<void> save_blobby_position(const framework::App& app, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y))
    return fail("A position is two finite numbers.");
  if (auto saved = app::settings_of(app).set_blobby_position(x, y); !saved)
    return fail(saved.error());
  return {};
}

}  // namespace tellune::companion
