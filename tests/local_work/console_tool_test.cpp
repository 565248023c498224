// The console's folder commands and the agents' skill and instruction reads from the outside:
// `tellune-dev ipc` and `tellune-dev call` as child processes in a fixture home, as the console
// page and the server would call them.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "tests/support/dev_tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kServerPage = "http://127.0.0.1:4100/dashboard";

class ConsoleToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write("proj/AGENTS.md", "be kind\n");
    home_.write("proj/src/main.rs", "fn main(){}\n");
    home_.write(".claude/CLAUDE.md", "global rules\n");
    home_.write(
        ".claude/skills/pdf/SKILL.md",
        "---\nname: pdf\ndescription: >-\n  Works with PDF files.\n  Use it for forms.\n---\n");
    const auto saved = testing::run_dev_tool(
        {"settings", "set", "set_server_url", R"(["http://127.0.0.1:4100/","server"])"},
        home_.path());
    ASSERT_EQ(saved.code, 0) << saved.err;
  }

  testing::IpcOutput ipc(const std::string& command, const std::string& args,
                         std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"ipc", command, args, "--origin", kServerPage};
    argv.insert(argv.end(), options.begin(), options.end());
    const testing::DevToolRun run = testing::run_dev_tool(argv, home_.path());
    testing::IpcOutput out = testing::read_ipc_output(run);
    EXPECT_TRUE(out.reply) << run.err;
    return out;
  }
  json::value value_of(const std::string& command, const std::string& args,
                       std::vector<std::string> options = {}) {
    const testing::IpcOutput out = ipc(command, args, std::move(options));
    if (!out.reply)
      return nullptr;
    EXPECT_EQ(out.reply->at("ok"), true) << json::serialize(*out.reply);
    return out.reply->as_object().contains("value") ? out.reply->at("value") : nullptr;
  }

  testing::TempDir home_;
};

TEST_F(ConsoleToolTest, APersonGrantsAFolderAndSeesWhatTheAgentsSee) {
  const std::string folder = fs::canonical(home_ / "proj").string();
  const json::value folder_json = json::string(folder);
  EXPECT_EQ(value_of("local_pick_folder", R"({"mode":"read_only"})", {"--answer", folder}),
            json::parse(R"({"path":)" + json::serialize(folder_json) + R"(,"mode":"read_only"})"));
  EXPECT_EQ(value_of("local_grants", "{}").at("grants").as_array().size(), 1u);

  const std::string root = R"({"root":)" + json::serialize(folder_json);
  const json::value files = value_of("local_files", root + "}");
  ASSERT_TRUE(files.is_array());
  EXPECT_EQ(files.as_array().size(), 3u);
  EXPECT_EQ(value_of("local_file", root + R"(,"path":"src/main.rs"})"), "Zm4gbWFpbigpe30K");
  const json::value skills = value_of("local_skills", R"({"sources":["claude"]})");
  ASSERT_EQ(skills.as_array().size(), 1u);
  EXPECT_EQ(skills.at(0).at("description"), "Works with PDF files. Use it for forms.");

  const auto run = testing::run_dev_tool(
      {"call", "local.instructions", root + R"(,"path":"src","sources":["claude"]})"},
      home_.path());
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty());
  const json::object frame = json::parse(run.lines.back()).as_object();
  EXPECT_EQ(frame.at("value"),
            json::parse(R"({"global":{"source":"claude","text":"global rules\n"},)"
                        R"("folder":"### AGENTS.md\n\nbe kind"})"));
}

TEST_F(ConsoleToolTest, TheCommandsRefuseWhatTheyCannotServe) {
  const testing::IpcOutput sandbox = ipc("local_pick_folder", R"({"mode":"workspace_write"})");
  ASSERT_TRUE(sandbox.reply);
  EXPECT_EQ(sandbox.reply->at("error"),
            "This computer cannot sandbox commands. Choose read only or full access.");
  EXPECT_TRUE(sandbox.dialogs.empty());
  EXPECT_EQ(value_of("local_pick_folder", R"({"mode":"full_access"})"), nullptr);
  const testing::IpcOutput files = ipc("local_files", R"({"root":"/nowhere"})");
  ASSERT_TRUE(files.reply);
  EXPECT_EQ(files.reply->at("error"), "/nowhere is not a folder you allowed agents to work in.");
}

}  // namespace
}  // namespace tellune
