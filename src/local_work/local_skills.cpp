#include "src/local_work/local_skills.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/siphash.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "src/local_work/granted_paths.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxDescriptionChars = 300;
constexpr std::string_view kManifest = "SKILL.md";
constexpr std::array<std::string_view, 4> kBlockScalars = {">", "|", ">-", "|-"};

struct SourceFolder {
  SkillSource source;
  std::string_view folder;
};
constexpr std::array<SourceFolder, 3> kSourceFolders = {{{SkillSource::kAgents, ".agents"},
                                                         {SkillSource::kClaude, ".claude"},
                                                         {SkillSource::kCodex, ".codex"}}};

bool names_source(std::span<const SkillSource> sources, SkillSource source) {
  return std::ranges::find(sources, source) != sources.end();
}

bool valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.')
    return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// White space collapsed to single spaces, then cut to kMaxDescriptionChars with an ellipsis.
std::string tidy_description(std::string_view text) {
  std::u32string words;
  bool in_space = true;
  for (const char32_t c : code_points(text)) {
    if (is_white_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !words.empty())
      words.push_back(U' ');
    in_space = false;
    words.push_back(c);
  }
  if (words.size() > kMaxDescriptionChars) {
    words.resize(kMaxDescriptionChars - 1);
    words.push_back(U'\u2026');
  }
  return to_utf8(words);
}

// The entries of a skills folder, sorted by name byte for byte; none when it cannot be listed.
std::vector<fs::path> skill_folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error))
    entries.push_back(it->path());
  std::ranges::sort(entries, {}, [](const fs::path& path) { return path.filename().native(); });
  return entries;
}

// One scan's tables: the folders and names met so far.
class SkillScan {
 public:
  void add_source(const fs::path& home, const SourceFolder& source) {
    for (const fs::path& entry : skill_folder_entries(home / source.folder / "skills"))
      add_entry(entry, source.source);
  }

  std::vector<Skill> take() { return std::move(skills_); }

 private:
  void add_entry(const fs::path& entry, SkillSource source) {
    std::error_code error;
    const fs::path location = fs::canonical(entry, error);
    if (error || !fs::is_regular_file(location / kManifest, error))
      return;
    if (!folders_.insert(location.native()).second)
      return;
    FsOutcome<std::string> manifest = read_skill_manifest(location);
    if (!manifest)
      return;
    const auto table = parse_front_matter(*manifest);
    const auto named = table.find("name");
    const std::string name = named != table.end() && !named->second.empty()
                                 ? named->second
                                 : decode_utf8_lossy(entry.filename().native());
    if (!valid_skill_name(name) || skills_.size() >= kMaxSkillsPerScan)
      return;
    const auto described = table.find("description");
    Skill skill{.name = name,
                .description = described == table.end() ? "" : tidy_description(described->second),
                .source = source,
                .shadowed_by = std::nullopt,
                .location = location};
    if (const auto first = first_source_.find(name); first != first_source_.end())
      skill.shadowed_by = first->second;
    else
      first_source_.emplace(name, source);
    skills_.push_back(std::move(skill));
  }

  std::set<std::string> folders_;
  std::map<std::string, SkillSource, std::less<>> first_source_;
  std::vector<Skill> skills_;
};

json::value agent_skill_json(const Skill& skill) {
  return json::object{
      {"name", skill.name},
      {"description", skill.description},
      {"source", tellune::json::to_value(skill.source)},
      {"shadowed_by",
       skill.shadowed_by ? tellune::json::to_value(*skill.shadowed_by) : json::value()}};
}

// The home folder and the sources of a device-link call, or its refusal.
Result<std::vector<Skill>> scan_for_call(const json::object& args) {
  const std::optional<std::string> home = home_folder();
  if (!home)
    return fail(ErrorKind::kDenied, std::string(kNoHomeFolder));
  Result<std::vector<SkillSource>> sources = read_skill_sources(args);
  if (!sources)
    return fail(std::move(sources.error()));
  return list_skills(*home, *sources);
}

Result<json::value> read_file_in_skill(const Skill& skill, std::string_view file) {
  const std::string root = skill.location.string();
  FsOutcome<platform::ScopedDir> dir = open_granted_root(root);
  if (!dir)
    return fail(ErrorKind::kDenied, dir.error().text());
  FsOutcome<std::string> relative = resolve_in_root(root, file);
  if (!relative)
    return fail(ErrorKind::kDenied, relative.error().text());
  FsOutcome<platform::UniqueFd> opened = open_regular_file(*dir, *relative, false);
  if (!opened)
    return fail(ErrorKind::kNotFound, opened.error().text());
  auto bytes = platform::read_at_most(opened->get(), kSkillFileLimit + 1);
  if (!bytes)
    return fail(ErrorKind::kIo, bytes.error().message());
  if (bytes->size() > kSkillFileLimit)
    return fail(ErrorKind::kDenied, "That file is larger than the app reads from a skill.");
  if (!is_valid_utf8(*bytes))
    return fail(ErrorKind::kDenied, "That file is not text.");
  return json::object{{"text", std::move(*bytes)}};
}

}  // namespace

std::optional<std::string> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name))
      return value;
  }
  return std::nullopt;
}

Result<std::vector<SkillSource>> read_skill_sources(const json::object& args) {
  const json::value* sources = args.if_contains("sources");
  Result<std::vector<SkillSource>> read =
      sources ? tellune::json::from_value<std::vector<SkillSource>>(*sources)
              : fail(std::string(kNameSkillSources));
  if (!read)
    return fail(ErrorKind::kDenied, std::string(kNameSkillSources));
  return read;
}

std::vector<Skill> list_skills(const fs::path& home, std::span<const SkillSource> sources) {
  SkillScan scan;
  for (const SourceFolder& source : kSourceFolders) {
    if (names_source(sources, source.source))
      scan.add_source(home, source);
  }
  return scan.take();
}

std::map<std::string, std::string, std::less<>> parse_front_matter(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  std::map<std::string, std::string, std::less<>> table;
  if (lines.empty() || trim_white_space(lines.front()) != "---")
    return table;
  std::string* open = nullptr;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (trim_white_space(line) == "---")
      break;
    if (open != nullptr && (line.starts_with(' ') || line.starts_with('\t'))) {
      if (!open->empty())
        open->push_back(' ');
      open->append(trim_white_space(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view value = trim_white_space(line.substr(colon + 1));
    if (std::ranges::find(kBlockScalars, value) != kBlockScalars.end())
      value = {};
    const std::size_t first = value.find_first_not_of("'\"");
    value = first == std::string_view::npos
                ? std::string_view()
                : value.substr(first, value.find_last_not_of("'\"") - first + 1);
    std::string& stored = table[std::string(trim_white_space(line.substr(0, colon)))];
    stored = value;
    open = &stored;
  }
  return table;
}

FsOutcome<std::string> read_capped_text(platform::UniqueFd file, std::size_t limit) {
  auto bytes = platform::read_at_most(file.get(), limit + 1);
  if (!bytes)
    return fs_failure(bytes.error());
  const bool cut = bytes->size() > limit;
  if (cut)
    bytes->resize(limit);
  std::string text = decode_utf8_lossy(*bytes);
  if (cut)
    text += kCutMarker;
  return text;
}

FsOutcome<std::string> read_skill_manifest(const fs::path& folder) {
  FsOutcome<platform::ScopedDir> dir = open_granted_root(folder.string());
  if (!dir)
    return std::unexpected(std::move(dir.error()));
  FsOutcome<platform::UniqueFd> file = open_regular_file(*dir, kManifest, false);
  if (!file)
    return std::unexpected(std::move(file.error()));
  return read_capped_text(std::move(*file), kSkillManifestLimit);
}

std::string skill_shared_id(const fs::path& location) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(siphash_1_3(SipHashKey{}, location.native())));
  return digits;
}

Result<json::value> list_skills_for_agent(const json::object& args) {
  Result<std::vector<Skill>> skills = scan_for_call(args);
  if (!skills)
    return fail(std::move(skills.error()));
  json::array listed;
  for (const Skill& skill : *skills)
    listed.push_back(agent_skill_json(skill));
  return json::object{{"skills", std::move(listed)}};
}

Result<json::value> read_skill_file(const json::object& args) {
  const json::value* named = args.if_contains("name");
  const std::string name = named && named->is_string() ? std::string(named->get_string()) : "";
  Result<std::vector<Skill>> skills = scan_for_call(args);
  if (!skills)
    return fail(std::move(skills.error()));
  const auto skill = std::ranges::find_if(
      *skills, [&](const Skill& one) { return one.name == name && !one.shadowed_by; });
  if (skill == skills->end())
    return fail(ErrorKind::kNotFound, "No local skill is called " + name + ".");
  const json::value* file = args.if_contains("file");
  if (file && file->is_string())
    return read_file_in_skill(*skill, file->get_string());
  FsOutcome<std::string> manifest = read_skill_manifest(skill->location);
  if (!manifest)
    return fail(ErrorKind::kIo, manifest.error().text());
  return json::object{{"text", std::move(*manifest)}};
}

Result<std::vector<ConsoleSkill>> local_skills(const std::vector<SkillSource>& sources) {
  const std::optional<std::string> home = home_folder();
  if (!home)
    return fail(std::string(kNoHomeFolder));
  std::vector<ConsoleSkill> listed;
  for (const SkillSource source : sources) {
    for (Skill& skill : list_skills(*home, std::span(&source, 1))) {
      listed.push_back(ConsoleSkill{.name = std::move(skill.name),
                                    .description = std::move(skill.description),
                                    .source = skill.source,
                                    .shadowed_by = skill.shadowed_by,
                                    .shared_id = skill_shared_id(skill.location)});
    }
  }
  return listed;
}

}  // namespace tellune::local_work
