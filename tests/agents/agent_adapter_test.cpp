// The adapter's command: it runs only a Node.js the private runtime accepts.

#include "src/agents/agent_adapter.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/async/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::agents {
namespace {

// Falling back to a node found some other way would run one the runtime never checked.
TEST(AdapterCommand, ARuntimeWhoseNodeCannotBeRunFailsWithTheRuntimesError) {
  const testing::TempDir dir;
  const std::vector<CodingRuntime> runtimes = {
      coding_runtime_at(dir / "a:b"),
      CodingRuntime{.node = "node", .root = dir / "R"},
  };
  async::Runtime runtime;
  for (const CodingRuntime& broken : runtimes) {
    SCOPED_TRACE(broken.node.string());
    const std::string expected = runtime_node_command(broken).error().message;
    Result<platform::Command> command = adapter_command(broken, AgentId::kClaudeCode, dir.path());
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().message, expected);
    Result<AdapterProcess> started =
        spawn_agent_adapter(runtime.executor(), broken, AgentId::kCodex, dir.path());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, expected);
    EXPECT_EQ(started.error().kind, ErrorKind::kIo);
  }
}

}  // namespace
}  // namespace tellune::agents
