#include "src/local_work/instruction_files.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "src/local_work/folder_grants.hpp"
#include "src/local_work/granted_paths.hpp"
#include "src/screen/computer_access.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

struct Candidate {
  SkillSource source;
  std::string_view path;
};
constexpr std::array<Candidate, 3> kGlobalCandidates = {
    {{SkillSource::kCodex, ".codex/AGENTS.md"},
     {SkillSource::kClaude, ".claude/AGENTS.md"},
     {SkillSource::kClaude, ".claude/CLAUDE.md"}}};
constexpr std::array<std::string_view, 2> kProjectFiles = {"AGENTS.md", "CLAUDE.md"};

bool has_md_extension(const fs::path& path) {
  return ascii_lower(path.extension().string()) == ".md";
}

std::optional<std::string> read_instruction_file(const fs::path& path) {
  auto folder = platform::ScopedDir::open_folder(path.parent_path());
  if (!folder)
    return std::nullopt;
  auto file = folder->open(path.filename(), platform::OpenOptions{});
  if (!file)
    return std::nullopt;
  FsOutcome<std::string> text = read_capped_text(std::move(*file), kGlobalInstructionsLimit);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

// A file the walk may pass by: nothing of that name there, or no folder on the way.
bool absent(const FsFailure& failure) {
  return is_not_found(failure) ||
         (failure.refusal.empty() && failure.code == std::errc::not_a_directory);
}

// The folders of the walk, relative to the granted one ("" for itself), top down.
Result<std::vector<std::string>> walk_folders(std::string_view relative) {
  std::vector<std::string> folders{""};
  std::string current;
  for (const fs::path& part : fs::path(relative)) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..")
      continue;
    if (folders.size() > kMaxInstructionDepth)
      return fail("The instruction path is too deep.");
    current = current.empty() ? name : current + "/" + name;
    folders.push_back(current);
  }
  return folders;
}

// Where a call's project part is read: the granted folder of `root`, or `root` itself under
// the whole-computer grant.
Result<std::string> instruction_folder(const framework::App& app, const json::object& args,
                                       const std::string& root) {
  if (!args.contains("computer_grant"))
    return find_folder_grant(app, root, Mode::kReadOnly);
  if (Result<void> allowed = screen::check_computer_grant(app, args); !allowed)
    return fail(ErrorKind::kDenied, std::move(allowed.error().message));
  return root;
}

json::value global_json(const std::optional<GlobalInstructions>& global) {
  if (!global)
    return nullptr;
  return json::object{{"source", tellune::json::to_value(global->source)}, {"text", global->text}};
}

std::string string_arg_or(const json::object& args, std::string_view key, std::string fallback) {
  const json::value* value = args.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::move(fallback);
}

}  // namespace

std::optional<GlobalInstructions> read_global_instructions(const fs::path& home,
                                                           std::span<const SkillSource> sources) {
  const Candidate* newest = nullptr;
  fs::file_time_type newest_time;
  for (const Candidate& candidate : kGlobalCandidates) {
    if (std::ranges::find(sources, candidate.source) == sources.end())
      continue;
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(home / candidate.path, error);
    if (error)
      continue;
    if (newest == nullptr || time >= newest_time) {
      newest = &candidate;
      newest_time = time;
    }
  }
  if (newest == nullptr)
    return std::nullopt;
  std::error_code error;
  const fs::path resolved = fs::canonical(home / newest->path, error);
  if (error || !has_md_extension(resolved))
    return std::nullopt;
  std::optional<std::string> text = read_instruction_file(resolved);
  if (!text || trim_white_space(*text).empty())
    return std::nullopt;
  return GlobalInstructions{newest->source, std::move(*text)};
}

Result<std::optional<std::string>> run_instruction_walk(const std::string& folder,
                                                        std::string_view relative) {
  FsOutcome<platform::ScopedDir> dir = open_granted_root(folder);
  if (!dir)
    return fail(dir.error().text());
  Result<std::vector<std::string>> folders = walk_folders(relative);
  if (!folders)
    return fail(std::move(folders.error()));
  std::vector<std::string> blocks;
  std::size_t budget = kProjectInstructionsBudget;
  for (const std::string& current : *folders) {
    for (const std::string_view name : kProjectFiles) {
      const std::string path =
          current.empty() ? std::string(name) : current + "/" + std::string(name);
      FsOutcome<platform::UniqueFd> file = open_regular_file(*dir, path, false);
      if (!file && absent(file.error()))
        continue;
      if (!file)
        return fail(file.error().text());
      FsOutcome<std::string> text = read_capped_text(std::move(*file), budget);
      if (!text)
        return fail(text.error().text());
      if (const std::string_view trimmed = trim_white_space(*text); !trimmed.empty())
        blocks.push_back("### " + path + "\n\n" + std::string(trimmed));
      if (text->size() >= budget) {
        budget = 0;
        break;
      }
      budget -= text->size();
    }
    if (budget == 0)
      break;
  }
  if (blocks.empty())
    return std::nullopt;
  std::string joined = blocks.front();
  for (std::size_t i = 1; i < blocks.size(); ++i)
    joined += "\n\n" + blocks[i];
  return joined;
}

Result<json::value> read_local_instructions(const framework::App& app, const json::object& args) {
  const std::optional<std::string> home = home_folder();
  if (!home)
    return fail(ErrorKind::kDenied, std::string(kNoHomeFolder));
  Result<std::vector<SkillSource>> sources = read_skill_sources(args);
  if (!sources)
    return fail(std::move(sources.error()));
  const std::optional<GlobalInstructions> global = read_global_instructions(*home, *sources);
  const json::value* root = args.if_contains("root");
  if (root == nullptr || !root->is_string())
    return json::object{{"global", global_json(global)}, {"folder", nullptr}};
  Result<std::string> folder = instruction_folder(app, args, std::string(root->get_string()));
  if (!folder)
    return fail(std::move(folder.error()));
  FsOutcome<std::string> relative = resolve_in_root(*folder, string_arg_or(args, "path", "."));
  if (!relative)
    return fail(ErrorKind::kDenied, "Instruction paths must stay in the approved folder.");
  // The walk's own refusals are "denied".
  Result<std::optional<std::string>> walked = run_instruction_walk(*folder, *relative);
  if (!walked)
    return fail(std::move(walked.error()));
  return json::object{{"global", global_json(global)},
                      {"folder", *walked ? json::value(**walked) : json::value()}};
}

}  // namespace tellune::local_work
