#include "src/settings/cast.hpp"

#include <vector>

namespace tellune::settings {
namespace {

// The faces as the character's page also knows them; `shape` and `hue` are for the page.
constexpr std::string_view kCastList = R"([
{"id":"pebble","name":"Pebble","shape":0.11,"hue":215},
{"id":"mochi","name":"Mochi","shape":0.35,"hue":340},
{"id":"byte","name":"Byte","shape":0.54,"hue":170},
{"id":"nimbus","name":"Nimbus","shape":0.83,"hue":255},
{"id":"sprig","name":"Sprig","shape":0.89,"hue":135},
{"id":"sunny","name":"Sunny","shape":0.965,"hue":45}
])";

}  // namespace

std::span<const CastMember> load_cast() {
  // The list is part of the program, so it always reads; value() would throw on a broken
  // build, never at run time.
  static const std::vector<CastMember> cast =
      json::read<std::vector<CastMember>>(kCastList).value();
  return cast;
}

}  // namespace tellune::settings
