#pragma once

// The floating character's preferences kept in the settings: whether it is shown, its face,
// how talkative it is, two switches its page reads, its size and its saved position. The
// record reads whatever a hand-edited file holds (no clamping, no check of the face); the
// commands that change it check and normalise their values before storing them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/codec.hpp"

namespace tellune::settings {

enum class Chatter { kQuiet, kNormal, kChatty };
BOOST_DESCRIBE_ENUM(Chatter, kQuiet, kNormal, kChatty)

// Top-left corner of the window in logical pixels; both members are required when read.
struct Position {
  double x = 0;
  double y = 0;

  friend bool operator==(const Position&, const Position&) = default;
};
BOOST_DESCRIBE_STRUCT(Position, (), (x, y))
TELLUNE_JSON_RECORD(Position)

// The three faces, told apart in JSON by `kind`: "cast", "agent", "custom".
struct CastCharacter {
  std::string id;

  friend bool operator==(const CastCharacter&, const CastCharacter&) = default;
};
BOOST_DESCRIBE_STRUCT(CastCharacter, (), (id))
TELLUNE_JSON_RECORD(CastCharacter, .tag = "cast")

struct AgentCharacter {
  std::string agent_id;
  std::string slug;
  std::string name;
  std::optional<std::uint8_t> color_slot;

  friend bool operator==(const AgentCharacter&, const AgentCharacter&) = default;
};
BOOST_DESCRIBE_STRUCT(AgentCharacter, (), (agent_id, slug, name, color_slot))
TELLUNE_JSON_RECORD(AgentCharacter, .tag = "agent")

struct CustomCharacter {
  std::string seed;
  std::optional<std::uint8_t> color_slot;

  friend bool operator==(const CustomCharacter&, const CustomCharacter&) = default;
};
BOOST_DESCRIBE_STRUCT(CustomCharacter, (), (seed, color_slot))
TELLUNE_JSON_RECORD(CustomCharacter, .tag = "custom")

using Character = std::variant<CastCharacter, AgentCharacter, CustomCharacter>;
TELLUNE_JSON_VARIANT(Character, "kind")

// The cast face of the first member of the built-in cast.
Character default_character();

// A value-initialised BlobbySettings holds the defaults.
struct BlobbySettings {
  bool enabled = true;
  Character character = default_character();
  Chatter chatter = Chatter::kNormal;
  bool activity = true;
  bool roams = true;
  double size = 1.0;
  std::optional<Position> position;

  friend bool operator==(const BlobbySettings&, const BlobbySettings&) = default;
};
BOOST_DESCRIBE_STRUCT(BlobbySettings, (),
                      (enabled, character, chatter, activity, roams, size, position))
TELLUNE_JSON_RECORD(BlobbySettings, .defaults = true)

}  // namespace tellune::settings
