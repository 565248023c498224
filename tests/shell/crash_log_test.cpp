// The crash log: the cut rules over real files, the entry's form, and real child processes
// (tellune-dev crash) that panic, throw, fault and abort with the crash log installed.

#include "src/shell/crash_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "platform/process.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::TempDir;

std::string repeat(char c, std::size_t count) {
  return std::string(count, c);
}

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(LogTail, KeepsAtMostTheLimitFromALineStart) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"short text", "a\nb\n", 10, "a\nb\n"},
      {"exactly the limit", "abcd\nefgh\n", 10, "abcd\nefgh\n"},
      {"cut inside a line", "aaaa\nbbbb\ncccc\n", 8, "cccc\n"},
      {"cut at a line start still drops that line", "aaaa\nbbbb\ncccc\n", 10, "cccc\n"},
      {"no line feed after the cut", "aaaa\nbbbbbbbbbb", 6, "bbbbbb"},
      // "é" is C3 A9: a cut on the A9 moves to the next character.
      {"cut inside a character", "x\xC3\xA9yz", 3, "yz"},
      {"bytes that are not UTF-8", "\xFF\xFE\nq\x80\xFF", 5, "q\x80\xFF"},
      {"continuation bytes to the end", "ab\x80\x80\x80", 3, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_tail(c.text, c.limit), c.expected) << c.name;
}

// A log of lines of 99 bytes and a line feed, `size` bytes long (the last line cut short).
std::string lines_of(std::size_t size) {
  std::string text;
  while (text.size() < size)
    text += repeat('l', 99) + "\n";
  text.resize(size);
  return text;
}

TEST(AppendCrashEntry, CutsOversizedLogsBeforeTheEntry) {
  struct Case {
    std::string name;
    std::string log;
    // What is left of the old log before the new entry.
    std::string kept;
  };
  const std::string big = lines_of(kCrashLogLimit + 1);
  const std::string after_cut = big.substr(big.size() - kCrashLogKeep);
  const std::string binary =
      repeat('\xFF', 40000) + "\n" + repeat('\x80', 20000) + "\nend\n" + repeat('\xFE', 10000);
  const std::string binary_window = binary.substr(binary.size() - kCrashLogKeep);
  const std::string no_feed = "\n" + repeat('w', kCrashLogLimit);
  const std::string multibyte = "\n" + repeat('z', kCrashLogLimit - kCrashLogKeep) + "\xC3\xA9" +
                                repeat('q', kCrashLogKeep - 1);
  const Case cases[] = {
      {"no log yet", "", ""},
      {"exactly 64 KiB", lines_of(kCrashLogLimit), lines_of(kCrashLogLimit)},
      {"one byte more", big, after_cut.substr(after_cut.find('\n') + 1)},
      {"not UTF-8", binary, binary_window.substr(binary_window.find('\n') + 1)},
      {"no line feed in the kept part", no_feed, repeat('w', kCrashLogKeep)},
      {"cut inside a character", multibyte, repeat('q', kCrashLogKeep - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = dir / "data";
    if (!c.log.empty())
      dir.write("data/crash.log", c.log);
    append_crash_entry(folder.c_str(), "0.2.0", "src/x.cpp:42");
    const std::string log = testing::read_file(folder / "crash.log");
    ASSERT_GT(log.size(), c.kept.size());
    EXPECT_TRUE(log.starts_with(c.kept)) << log.substr(0, 200);
    EXPECT_THAT(log.substr(c.kept.size()),
                MatchesRegex(R"(\[[0-9]+\] v0\.2\.0 panic at src/x\.cpp:42
)"));
    // The cut goes through a sibling that never stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(AppendCrashEntry, WritesOneLineWithTheTimeAndCreatesTheFolder) {
  TempDir dir;
  const auto folder = dir / "a/b/c";
  const long long before = now_seconds();
  append_crash_entry(folder.c_str(), "0.2.0", R"(src\lib.rs:42)");
  const long long after = now_seconds();
  const std::string log = testing::read_file(folder / "crash.log");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      log, match, std::regex(R"(\[([1-9][0-9]*)\] v0\.2\.0 panic at src\\lib\.rs:42\n)")))
      << log;
  EXPECT_GE(std::stoll(match[1]), before);
  EXPECT_LE(std::stoll(match[1]), after);

  append_crash_entry(folder.c_str(), "0.2.0", "src/y.cpp:7");
  EXPECT_THAT(testing::read_file(folder / "crash.log"),
              MatchesRegex(R"(\[[0-9]+\] v0\.2\.0 panic at src\\lib\.rs:42
\[[0-9]+\] v0\.2\.0 panic at src/y\.cpp:7
)"));
}

TEST(AppendCrashEntry, AFolderThatCannotBeMadeLeavesNoEntry) {
  TempDir dir;
  dir.write("file", "x");
  const auto folder = dir / "file/below";
  append_crash_entry(folder.c_str(), "0.2.0", "src/x.cpp:1");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

struct CrashCase {
  std::string mode;
  // The location the one entry names (a regular expression).
  std::string location;
  bool exits_normally;
  // What standard error must show: the usual report that follows the entry.
  std::string report;
};

// The panicking line of the child, as its compiler named the file: absolute, or relative to the
// build folder when a compiler cache rewrote the paths below its base folder.
constexpr char kCrashSource[] = R"(([^ ]*/)?tools/tellune_dev/crash\.cpp:[0-9]+)";

TEST(CrashLog, EveryCrashOfAChildLeavesOneEntry) {
  const CrashCase cases[] = {
      {"panic", kCrashSource, true, "thread panicked at "},
      {"uncaught-panic", kCrashSource, false,
       "terminate called after throwing an instance of 'tellune::async::Panic'"},
      {"throw", "uncaught exception", false,
       "terminate called after throwing an instance of 'std::runtime_error'"},
      {"segv", "signal SIGSEGV", false, ""},
      {"abort", "signal SIGABRT", false, ""},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    // A log over the limit, of whole lines: the child's entry also goes through the cut.
    dir.write("data/com.brisca.tellune/crash.log", lines_of(700 * 100));
    auto child = platform::start_child({
        .program = testing::dev_tool_program(),
        .args = {"crash", c.mode},
        .env = {{"XDG_DATA_HOME", (dir / "data").string()}},
        .out = platform::Stdio::pipe(),
        .err = platform::Stdio::pipe(),
    });
    ASSERT_TRUE(child) << child.error().message;
    auto outcome =
        child->run_to_end({.bytes = 1 << 16}, {.bytes = 1 << 16}, std::chrono::seconds(60));
    ASSERT_TRUE(outcome && outcome->status);
    EXPECT_EQ(outcome->status->success(), c.exits_normally) << outcome->err.bytes;
    EXPECT_THAT(outcome->err.bytes, HasSubstr(c.report));

    const std::string log = testing::read_file(dir / "data/com.brisca.tellune/crash.log");
    const std::size_t start = log.rfind('\n', log.size() - 2) + 1;
    EXPECT_LE(start, kCrashLogKeep);
    EXPECT_THAT(log.substr(start),
                MatchesRegex(R"(\[[0-9]+\] v0\.2\.0 panic at )" + c.location + "\n"));
    EXPECT_EQ(log.find('['), start) << "one entry only";
    EXPECT_THAT(log, Not(HasSubstr("must not reach the log")));
  }
}

}  // namespace
}  // namespace tellune::shell
