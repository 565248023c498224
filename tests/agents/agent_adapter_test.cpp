// The adapter's command: the runtime's own Node.js, with the runtime's folder first on PATH
// when a path list can carry it.

#include "src/agents/agent_adapter.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tellune::agents {
namespace {

TEST(AdapterCommand, RunsTheRuntimesNodeAndPutsItsFolderFirstOnPathWhenItCan) {
  const testing::TempDir dir;
  const CodingRuntime usual = coding_runtime_at(dir / "usual");
  const platform::Command command = adapter_command(usual, AgentId::kClaudeCode, dir.path());
  EXPECT_EQ(command.program, usual.node.native());
  EXPECT_EQ(command.args,
            std::vector<std::string>{adapter_entry_script(usual, AgentId::kClaudeCode).native()});
  EXPECT_EQ(command.working_dir, dir.path());
  ASSERT_TRUE(command.env.contains("PATH"));
  EXPECT_TRUE(command.env.at("PATH")->starts_with(usual.node.parent_path().native()));
  EXPECT_EQ(command.env.at("CLAUDE_CODE_EXECUTABLE"), std::nullopt);
  EXPECT_EQ(command.env.at("CODEX_PATH"), std::nullopt);

  // A ":" in the folder cannot go into a path list: the same node runs, PATH is inherited.
  const CodingRuntime colon = coding_runtime_at(dir / "a:b");
  const platform::Command inherited = adapter_command(colon, AgentId::kCodex, dir.path());
  EXPECT_EQ(inherited.program, colon.node.native());
  EXPECT_FALSE(inherited.env.contains("PATH"));
}

}  // namespace
}  // namespace tellune::agents
