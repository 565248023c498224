#pragma once

// Skill files of the coding agents on this computer: folders holding a "SKILL.md", kept by the
// agent tools under the person's home folder, one skills folder per source. The server's
// agents list and read them ("local.skills", "local.skill.read") and the console lists them
// (`local_skills`); no folder grant is needed, since they are the person's own tool settings.
// Nothing is cached: every request scans anew, and whatever cannot be read is left out.

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "platform/unique_fd.hpp"
#include "src/local_work/tool_errors.hpp"

namespace tellune::local_work {

// Where skills are looked for, in scan order: the shared agents folder, then each agent's own
// (".agents/skills", ".claude/skills", ".codex/skills" under the home folder).
enum class SkillSource { kAgents, kClaude, kCodex };
BOOST_DESCRIBE_ENUM(SkillSource, kAgents, kClaude, kCodex)

inline constexpr std::string_view kNoHomeFolder = "This computer has no home folder.";
inline constexpr std::string_view kNameSkillSources = "Name the skill sources to use.";
inline constexpr std::string_view kCutMarker =
    "\n\n[Cut here: the file is longer than the app reads.]";
inline constexpr std::size_t kSkillManifestLimit = 64 * 1024;
inline constexpr std::size_t kSkillFileLimit = 256 * 1024;
inline constexpr std::size_t kMaxSkillsPerScan = 300;

// HOME, else USERPROFILE; none when neither is set.
std::optional<std::string> home_folder();

// The call's "sources": an array of source names. Anything else is refused with
// kNameSkillSources (denied); an empty array selects nothing.
Result<std::vector<SkillSource>> read_skill_sources(const boost::json::object& args);

struct Skill {
  std::string name;
  std::string description;
  SkillSource source = SkillSource::kAgents;
  // The source of the first entry of the scan with the same name, which hides this one.
  std::optional<SkillSource> shadowed_by;
  // The skill folder with its links resolved.
  std::filesystem::path location;
};

// The skills of the named sources, in scan order: sources in their fixed order, entries by
// name; a folder reached twice counts once; at most kMaxSkillsPerScan.
std::vector<Skill> list_skills(const std::filesystem::path& home,
                               std::span<const SkillSource> sources);

// The keys and values of the front matter that opens `text` (a block between two lines of
// "---"); empty without one.
std::map<std::string, std::string, std::less<>> parse_front_matter(std::string_view text);

// At most `limit` bytes of `file` as UTF-8 (ill-formed parts replaced), with kCutMarker
// appended when the file holds more.
FsOutcome<std::string> read_capped_text(platform::UniqueFd file, std::size_t limit);

// The "SKILL.md" of the skill folder `folder`, read through its confined handle, cut at
// kSkillManifestLimit.
FsOutcome<std::string> read_skill_manifest(const std::filesystem::path& folder);

// 16 lower-case hexadecimal digits of the SipHash-1-3 (all-zero key) of the folder's path:
// equal for two entries that reach the same folder, and stable from run to run.
std::string skill_shared_id(const std::filesystem::path& location);

// "local.skills": {"skills": [{name, description, source, shadowed_by}…]}.
Result<boost::json::value> list_skills_for_agent(const boost::json::object& args);
// "local.skill.read": {"text"} of the skill's "SKILL.md", or of its `file`.
Result<boost::json::value> read_skill_file(const boost::json::object& args);

// What the console lists of one skill.
struct ConsoleSkill {
  std::string name;
  std::string description;
  SkillSource source = SkillSource::kAgents;
  std::optional<SkillSource> shadowed_by;
  std::string shared_id;
};
BOOST_DESCRIBE_STRUCT(ConsoleSkill, (), (name, description, source, shadowed_by, shared_id))
TELLUNE_JSON_RECORD(ConsoleSkill)

// `local_skills`: each source of `sources` scanned on its own, in the list's order, so a folder
// linked into two sources is listed under both; kNoHomeFolder without a home folder.
Result<std::vector<ConsoleSkill>> local_skills(const std::vector<SkillSource>& sources);

}  // namespace tellune::local_work
