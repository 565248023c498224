// The quoting of a command's words for each shell, and how a Windows host would start cmd.

#include "src/local_work/shell_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tellune::local_work {
namespace {

struct QuoteCase {
  std::string word;
  std::string posix;
  std::string cmd;
};

TEST(ShellWordsTest, EachShellGetsWordsItReadsBackUnchanged) {
  const QuoteCase cases[] = {
      {"git", "git", "git"},
      {"-m", "-m", "-m"},
      {"a/b.c_d=e:f,g@h+i", "a/b.c_d=e:f,g@h+i", "a/b.c_d=e:f,g@h+i"},
      {"50%", "50%", R"(^"50^%^")"},
      {R"(C:\Work)", R"('C:\Work')", R"(C:\Work)"},
      {"", "''", R"(^"^")"},
      {"fix it", "'fix it'", R"(^"fix it^")"},
      {"it's", R"('it'\''s')", R"(^"it's^")"},
      {R"(say "hi")", R"('say "hi"')", R"(^"say ^"^"hi^"^"^")"},
      {"a&b|c>d<e", "'a&b|c>d<e'", R"(^"a^&b^|c^>d^<e^")"},
      {"(x)!^", "'(x)!^'", R"(^"^(x^)^!^^^")"},
      {"$HOME", "'$HOME'", R"(^"$HOME^")"},
      {"a\nb", "'a\nb'", "^\"a\nb^\""},
      {"tệp", "'tệp'", "^\"tệp^\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(quote_shell_word(c.word), c.posix) << c.word;
    EXPECT_EQ(quote_cmd_word(c.word), c.cmd) << c.word;
  }
}

TEST(ShellWordsTest, CmdIsTakenFromTheSystemFolderWithTheTextRawAndTheVariablesOverTheOwn) {
  const std::vector<std::string> own = {"Path=C:\\Windows", "TEMP=C:\\Temp", "=C:=C:\\"};
  const auto built =
      build_cmd_command(R"(C:\Windows\System32)", R"(C:\Work)", Mode::kFullAccess,
                        R"(echo ^"a b^" & dir)", own, {{"PATH", "C:\\evil"}, {"FOO", "1"}});
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->application, R"(C:\Windows\System32\cmd.exe)");
  EXPECT_EQ(built->command_line, R"("C:\Windows\System32\cmd.exe" /S /C "echo ^"a b^" & dir")");
  EXPECT_EQ(built->working_folder, R"(C:\Work)");
  EXPECT_EQ(built->environment,
            (std::vector<std::string>{"TEMP=C:\\Temp", "=C:=C:\\", "PATH=C:\\evil", "FOO=1"}));

  const auto trailing = build_cmd_command("D:\\Sys\\", "D:\\", Mode::kFullAccess, "", {}, {});
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->command_line, R"("D:\Sys\cmd.exe" /S /C "")");
}

TEST(ShellWordsTest, OnlyFullAccessRunsCommands) {
  const std::string refusal =
      "This computer has no sandbox for writing in a folder; use full access.";
  for (Mode mode : {Mode::kReadOnly, Mode::kWorkspaceWrite}) {
    const auto built = build_cmd_command("C:\\Windows\\System32", "C:\\Work", mode, "dir", {}, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), (Error{refusal, ErrorKind::kDenied}));
  }
}

}  // namespace
}  // namespace tellune::local_work
