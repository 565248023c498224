#pragma once

// "local.instructions": the instruction files the coding-agent tools of this computer would
// read. The global part is the newest of the tools' own files in the home folder and needs no
// grant; the project part, the "AGENTS.md" and "CLAUDE.md" of every folder from a granted
// folder down to a path inside it, is read only under a folder grant or the whole-computer
// grant. Both parts are capped in bytes, and the walk in depth.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_work/local_skills.hpp"

namespace tellune::local_work {

inline constexpr std::size_t kGlobalInstructionsLimit = 64 * 1024;
inline constexpr std::size_t kProjectInstructionsBudget = 64 * 1024;
// Components below the granted folder; the walk holds at most one folder more.
inline constexpr std::size_t kMaxInstructionDepth = 31;

struct GlobalInstructions {
  SkillSource source;
  std::string text;
};

// The newest of the named sources' candidates (".codex/AGENTS.md", ".claude/AGENTS.md",
// ".claude/CLAUDE.md"; a later one wins a tie), when it resolves to a ".md" file whose text is
// not blank; none in every other case.
std::optional<GlobalInstructions> read_global_instructions(const std::filesystem::path& home,
                                                           std::span<const SkillSource> sources);

// Blocking: the project blocks ("### {path}\n\n{text}", joined by an empty line) from `folder`
// down to `relative` (a path from resolve_in_root); none without one. An error (a name that
// is not a regular file, a link out of the folder, a path too deep) discards what was found.
Result<std::optional<std::string>> run_instruction_walk(const std::string& folder,
                                                        std::string_view relative);

// Blocking: the whole operation; each error carries its kind.
Result<boost::json::value> read_local_instructions(const framework::App& app,
                                                   const boost::json::object& args);

}  // namespace tellune::local_work
