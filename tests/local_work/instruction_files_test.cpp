// "local.instructions" on fixture homes and granted trees: the choice of the global file, the
// walk from the granted folder with its budget and depth, and the refusals.

#include "src/local_work/instruction_files.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Mode = settings::Grant::Mode;

void set_modified_minutes_ago(const fs::path& path, int minutes_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

class InstructionsTest : public ::testing::Test {
 protected:
  InstructionsTest()
      : home_(fs::canonical(tmp_.path()) / "home"), root_(home_.parent_path() / "repo") {
    fs::create_directories(home_);
    fs::create_directories(root_);
    env_.set("HOME", home_.string());
    work_.grant(root_.string(), Mode::kReadOnly);
  }

  json::object call(json::object args, json::array sources = {"agents", "claude", "codex"}) {
    args["sources"] = std::move(sources);
    return work_.call("local.instructions", std::move(args));
  }
  json::value global(json::array sources = {"agents", "claude", "codex"}) {
    const json::object frame = call({}, std::move(sources));
    EXPECT_EQ(frame.at("ok"), true) << json::serialize(frame);
    EXPECT_EQ(frame.at("value").at("folder"), nullptr);
    return frame.at("value").at("global");
  }
  json::object walk(std::string_view path) {
    return call({{"root", root_.string()}, {"path", path}});
  }
  void write_home(const fs::path& relative, std::string_view text, int minutes_ago) {
    set_modified_minutes_ago(tmp_.write(fs::path("home") / relative, text), minutes_ago);
  }

  testing::TempDir tmp_;
  fs::path home_;
  fs::path root_;
  testing::EnvOverride env_;
  testing::WorkApp work_;
};

json::value global_of(std::string source, std::string text) {
  return json::object{{"source", source}, {"text", text}};
}

TEST_F(InstructionsTest, TheNewestGlobalFileOfTheNamedSourcesIsRead) {
  EXPECT_EQ(global(), nullptr);
  write_home(".claude/CLAUDE.md", "claude\n", 30);
  write_home(".codex/AGENTS.md", "codex\n", 10);
  EXPECT_EQ(global(), global_of("codex", "codex\n"));
  EXPECT_EQ(global({"claude"}), global_of("claude", "claude\n"));
  EXPECT_EQ(global({"agents"}), nullptr);

  // A tie goes to the later candidate: CLAUDE.md over AGENTS.md.
  write_home(".claude/AGENTS.md", "agents\n", 0);
  const fs::path claude = home_ / ".claude/CLAUDE.md";
  fs::last_write_time(claude, fs::last_write_time(home_ / ".claude/AGENTS.md"));
  EXPECT_EQ(global(), global_of("claude", "claude\n"));

  // The newest decides even when it cannot be used; older ones are not tried instead.
  tmp_.write("home/notes.txt", "not markdown");
  fs::remove(claude);
  fs::create_symlink(home_ / "notes.txt", claude);
  set_modified_minutes_ago(home_ / "notes.txt", -5);
  EXPECT_EQ(global(), nullptr);
  fs::remove(claude);
  write_home(".claude/CLAUDE.md", " \n\t\n", -5);
  EXPECT_EQ(global(), nullptr);

  write_home(".claude/CLAUDE.md", std::string(kGlobalInstructionsLimit + 1, 'g'), -5);
  EXPECT_EQ(global(), global_of("claude", std::string(kGlobalInstructionsLimit, 'g') +
                                              std::string(kCutMarker)));
}

TEST_F(InstructionsTest, TheWalkCollectsEachFolderFromTheRootDown) {
  tmp_.write("repo/AGENTS.md", "  root rules\n");
  tmp_.write("repo/a/b/CLAUDE.md", "deep rules");
  tmp_.write("repo/a/AGENTS.md", "\n \n");  // blank: no block
  tmp_.write("repo/a/b/c/AGENTS.md", "below the path: not read");
  const json::object frame = walk("a/b");
  ASSERT_EQ(frame.at("ok"), true) << json::serialize(frame);
  EXPECT_EQ(frame.at("value").at("folder"),
            "### AGENTS.md\n\nroot rules\n\n### a/b/CLAUDE.md\n\ndeep rules");
  EXPECT_EQ(walk(root_.string() + "/a/b").at("value"), frame.at("value"));
  EXPECT_EQ(walk("a/missing/x").at("value").at("folder"), "### AGENTS.md\n\nroot rules");
  EXPECT_EQ(call({{"root", root_.string()}}).at("value").at("folder"),
            "### AGENTS.md\n\nroot rules");
}

TEST_F(InstructionsTest, TheProjectBudgetIsSharedAndEndsTheWalk) {
  tmp_.write("repo/AGENTS.md", std::string(kProjectInstructionsBudget + 4'464, 'r'));
  tmp_.write("repo/CLAUDE.md", "never read");
  const json::object whole = walk(".");
  EXPECT_EQ(
      whole.at("value").at("folder").as_string(),
      "### AGENTS.md\n\n" + std::string(kProjectInstructionsBudget, 'r') + std::string(kCutMarker));

  fs::remove(root_ / "CLAUDE.md");
  tmp_.write("repo/AGENTS.md", std::string(60'000, 'r'));
  tmp_.write("repo/a/CLAUDE.md", std::string(10'000, 'c'));
  const json::object shared = walk("a");
  EXPECT_EQ(shared.at("value").at("folder").as_string(),
            "### AGENTS.md\n\n" + std::string(60'000, 'r') + "\n\n### a/CLAUDE.md\n\n" +
                std::string(kProjectInstructionsBudget - 60'000, 'c') + std::string(kCutMarker));
}

TEST_F(InstructionsTest, RefusalsComeBeforeAnyProjectText) {
  tmp_.write("repo/AGENTS.md", "root rules");
  tmp_.write("outside/AGENTS.md", "not yours");
  fs::create_directories(root_ / "has/CLAUDE.md");
  fs::create_directories(root_ / "link");
  fs::create_symlink(tmp_.path() / "outside/AGENTS.md", root_ / "link/AGENTS.md");
  std::string deep = "p";
  for (int i = 1; i < 31; ++i)
    deep += "/p";
  EXPECT_EQ(walk(deep).at("value").at("folder"), "### AGENTS.md\n\nroot rules");

  const struct {
    json::object args;
    std::string error;
  } refusals[] = {
      {{{"root", root_.string()}, {"path", deep + "/p"}}, "The instruction path is too deep."},
      {{{"root", root_.string()}, {"path", "has"}}, "Only regular files can be opened."},
      {{{"root", root_.string()}, {"path", "link"}}, "Permission denied"},
      {{{"root", root_.string()}, {"path", "../outside"}},
       "Instruction paths must stay in the approved folder."},
      {{{"root", (tmp_.path() / "outside").string()}},
       (tmp_.path() / "outside").string() + " is not a folder you allowed agents to work in."},
      {{{"root", root_.string()}, {"computer_grant", "c1"}}, "Missing conversation_id."},
  };
  for (const auto& refusal : refusals) {
    const json::object frame = call(refusal.args);
    EXPECT_EQ(frame.at("error").as_string(), refusal.error) << json::serialize(refusal.args);
    EXPECT_EQ(frame.at("kind"), "denied");
  }
}

}  // namespace
}  // namespace tellune::local_work
