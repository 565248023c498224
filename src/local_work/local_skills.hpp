#pragma once

// Skill files of the coding agents on this computer.

#include "base/json/codec.hpp"

namespace tellune::local_work {

// Where skills are looked for: the shared agents folder or one agent's own.
enum class SkillSource { kAgents, kClaude, kCodex };
BOOST_DESCRIBE_ENUM(SkillSource, kAgents, kClaude, kCodex)

}  // namespace tellune::local_work
