// The bounded output buffer of an agent session: cursor numbering across dropped lines, reads
// of at most 256 lines, the exit code only once every line is read, and the error tail.

#include "src/agents/agent_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tellune::agents {
namespace {

TEST(AgentOutput, ReadsGiveAtMost256LinesAndTheExitOnlyOnceEverythingIsRead) {
  AgentOutput output;
  for (int i = 0; i < 300; ++i)
    output.push_line("line " + std::to_string(i));
  output.append_error_tail("it failed");
  output.set_exit(3);

  Result<OutputRead> first = output.read_lines(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->lines.size(), 256u);
  EXPECT_EQ(first->lines.front(), "line 0");
  EXPECT_EQ(first->lines.back(), "line 255");
  EXPECT_EQ(first->cursor, 256u);
  EXPECT_FALSE(first->exit);
  EXPECT_FALSE(first->error_tail);

  Result<OutputRead> rest = output.read_lines(256);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->lines.size(), 44u);
  EXPECT_EQ(rest->lines.back(), "line 299");
  EXPECT_EQ(rest->cursor, 300u);
  EXPECT_EQ(rest->exit, 3);
  EXPECT_EQ(rest->error_tail, "it failed");

  // Past the end: nothing, and the same cursor.
  Result<OutputRead> past = output.read_lines(1000);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->lines.empty());
  EXPECT_EQ(past->cursor, 1000u);
}

TEST(AgentOutput, WithoutAnExitAReadAtTheEndGivesNoLinesAndNoExit) {
  AgentOutput output;
  output.push_line("only");
  Result<OutputRead> read = output.read_lines(1);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->lines.empty());
  EXPECT_EQ(read->cursor, 1u);
  EXPECT_FALSE(read->exit);
}

TEST(AgentOutput, WholeLinesAreDroppedFromTheFrontPastSixteenMebibytes) {
  AgentOutput output;
  // Each line costs one mebibyte with what keeping it takes.
  const std::string mebibyte(1'048'576 - kKeptLineOverhead, 'x');
  for (int i = 0; i < 17; ++i)
    output.push_line(std::to_string(i % 10) + mebibyte.substr(1));

  Result<OutputRead> lost = output.read_lines(0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "The agent wrote more than the app keeps; its output was lost.");
  EXPECT_EQ(lost.error().kind, ErrorKind::kIo);

  Result<OutputRead> kept = output.read_lines(1);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->lines.size(), 16u);
  EXPECT_EQ(kept->lines.front().front(), '1');
  EXPECT_EQ(kept->lines.front().size(), mebibyte.size());
  EXPECT_EQ(kept->cursor, 17u);
}

// Empty lines cost nothing by their text, but each kept one takes memory all the same.
TEST(AgentOutput, AFloodOfEmptyLinesIsBoundedByWhatKeepingEachLineCosts) {
  AgentOutput output;
  constexpr std::uint64_t kKept = kMaxKeptOutput / kKeptLineOverhead;
  constexpr std::uint64_t kWritten = 2 * kKept;
  for (std::uint64_t i = 0; i < kWritten; ++i)
    output.push_line("");

  const std::uint64_t oldest = kWritten - kKept;
  EXPECT_EQ(output.read_lines(oldest - 1).error().message,
            "The agent wrote more than the app keeps; its output was lost.");
  Result<OutputRead> kept = output.read_lines(oldest);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->lines.size(), kMaxLinesPerRead);
  EXPECT_EQ(kept->lines.front(), "");

  // A long line pushes out as many short ones as its cost needs, and no more.
  output.push_line(std::string(kKeptLineOverhead * 9, 'x'));
  EXPECT_FALSE(output.read_lines(oldest + 9));
  EXPECT_TRUE(output.read_lines(oldest + 10));
}

TEST(AgentOutput, TheErrorTailKeepsTheLast8192BytesAndReadsInvalidBytesAsReplacements) {
  AgentOutput output;
  std::string written;
  for (int i = 0; i < 10'000; ++i)
    written.push_back(static_cast<char>('0' + i % 10));
  for (std::size_t at = 0; at < written.size(); at += kErrorChunkBytes)
    output.append_error_tail(std::string_view(written).substr(at, kErrorChunkBytes));
  output.set_exit(0);
  Result<OutputRead> read = output.read_lines(0);
  ASSERT_TRUE(read && read->error_tail);
  EXPECT_EQ(*read->error_tail, written.substr(10'000 - 8192));

  AgentOutput cut;
  cut.append_error_tail("bad \xff end");
  cut.set_exit(1);
  EXPECT_EQ(cut.read_lines(0)->error_tail, "bad \xEF\xBF\xBD end");
}

}  // namespace
}  // namespace tellune::agents
