#include "src/companion/blobby.hpp"

#include <algorithm>
#include <cmath>

#include "src/shell/app_services.hpp"

namespace tellune::companion {

Result<void> resize_blobby(const framework::App& app, double size) {
  const double kept = std::isfinite(size) ? std::clamp(size, kMinBlobbySize, kMaxBlobbySize) : 1.0;
  if (auto saved = shell::settings_of(app).set_blobby_size(kept); !saved)
    return fail(saved.error());
  return {};
}

Result<void> save_blobby_position(const framework::App& app, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y))
    return fail("A position is two finite numbers.");
  if (auto saved = shell::settings_of(app).set_blobby_position(x, y); !saved)
    return fail(saved.error());
  return {};
}

}  // namespace tellune::companion
