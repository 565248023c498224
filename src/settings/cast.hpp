#pragma once

// The built-in cast: the ready-made faces the floating character offers, in their fixed
// order. The first member is the default face.

#include <span>
#include <string>

#include "base/json/codec.hpp"

namespace tellune::settings {

struct CastMember {
  std::string id;
  std::string name;

  friend bool operator==(const CastMember&, const CastMember&) = default;
};
BOOST_DESCRIBE_STRUCT(CastMember, (), (id, name))
TELLUNE_JSON_RECORD(CastMember)

// The cast, read from the list embedded in the program on first use (safe when several
// threads ask at once) and shared read-only afterwards. Never empty.
std::span<const CastMember> load_cast();

}  // namespace tellune::settings
