#include "src/settings/blobby_settings.hpp"

#include "src/settings/cast.hpp"

namespace tellune::settings {

Character default_character() {
  return CastCharacter{load_cast().front().id};
}

}  // namespace tellune::settings
