// Reads arbitrary bytes as a project's instruction files: the first line is the path asked
// for, the rest the texts of the instruction files from the folder down (split at NUL bytes).
// What the walk gives is UTF-8 within its budget.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.hpp"
#include "src/local_work/granted_paths.hpp"
#include "src/local_work/instruction_files.hpp"
#include "src/local_work/local_skills.hpp"

namespace {

namespace fs = std::filesystem;
namespace local_work = tellune::local_work;

// A project of three folders, each with both instruction files, removed when the run ends.
class Project {
 public:
  Project() {
    std::string pattern = (fs::temp_directory_path() / "instructions-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "a" / "b");
  }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;
  ~Project() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const fs::path& project() {
  static const Project made;
  return made.root();
}

constexpr const char* kFiles[] = {"AGENTS.md",   "CLAUDE.md",     "a/AGENTS.md",
                                  "a/CLAUDE.md", "a/b/AGENTS.md", "a/b/CLAUDE.md"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string path(input.substr(0, line_end));
  input = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  for (const char* name : kFiles) {
    const std::size_t end = input.find('\0');
    std::ofstream(project() / name, std::ios::binary | std::ios::trunc) << input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const std::string root = project().string();
  const local_work::FsOutcome<std::string> relative = local_work::resolve_in_root(root, path);
  if (!relative)
    return 0;
  const tellune::Result<std::optional<std::string>> walked =
      local_work::run_instruction_walk(root, *relative);
  if (walked && *walked && !tellune::is_valid_utf8(**walked)) {
    std::fprintf(stderr, "the instructions of %s are not UTF-8\n", path.c_str());
    std::abort();
  }
  return 0;
}
