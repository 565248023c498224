#include "platform/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "tests/support/proc_table.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

Command program(std::string path, std::vector<std::string> args = {}) {
  Command command;
  command.program = std::move(path);
  command.args = std::move(args);
  return command;
}

Command shell(std::string script) {
  return program("/bin/sh", {"-c", std::move(script)});
}

Command in_folder(Command command, std::filesystem::path folder) {
  command.working_dir = std::move(folder);
  return command;
}

Command without_env(Command command) {
  command.inherit_env = false;
  return command;
}

// Runs the command with both output streams piped and returns its standard output.
std::string output_of(Command command) {
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto child = start_child(std::move(command));
  EXPECT_TRUE(child) << child.error().message;
  if (!child)
    return {};
  auto outcome = child->run_to_end({1 << 20}, {1 << 20}, 10s);
  EXPECT_TRUE(outcome && outcome->status);
  return outcome ? outcome->out.bytes : std::string();
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (testing::process_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Starts a shell that leaves a background sleep (whose pid it writes to `pidfile`) and sleeps.
Child start_tree(const std::filesystem::path& pidfile, Stdio out = Stdio::null()) {
  Command command = shell("sleep 300 & echo $! > '" + pidfile.string() + "'; sleep 300");
  command.out = std::move(out);
  auto child = start_child(std::move(command));
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

pid_t wait_for_pid(const std::filesystem::path& pidfile) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = read_file(pidfile);
    if (!text.empty() && text.back() == '\n')
      return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the background process never wrote its pid";
  return -1;
}

TEST(Process, DroppingTheChildEndsItsWholeTree) {
  TempDir dir;
  pid_t shell_pid;
  pid_t background;
  {
    Child child = start_tree(dir / "pid");
    shell_pid = child.pid();
    background = wait_for_pid(dir / "pid");
    ASSERT_GT(background, 0);
    ASSERT_TRUE(testing::process_running(background));
    EXPECT_EQ(::getpgid(background), shell_pid);
  }
  EXPECT_FALSE(testing::process_running(shell_pid));
  EXPECT_TRUE(gone_within(background, 1000ms));
}

TEST(Process, TimeOutEndsTheTreeAndReportsNoStatus) {
  TempDir dir;
  // The background sleep holds the output pipe, so the run can only end by the time-out.
  Child child = start_tree(dir / "pid", Stdio::pipe());
  const pid_t background = wait_for_pid(dir / "pid");
  auto outcome = child.run_to_end({1024}, {1024}, 300ms);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->status);
  EXPECT_FALSE(testing::process_running(child.pid()));
  EXPECT_TRUE(gone_within(background, 1000ms));
}

TEST(Process, BothStreamsAreDrainedAtOnceUnderTheirCaps) {
  // 100 MB on each stream at the same time: reading one pipe only would block the writer of
  // the other for ever.
  Command command = shell(
      "head -c 100000000 /dev/zero | tr '\\0' o & "
      "head -c 100000000 /dev/zero | tr '\\0' e >&2; wait");
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto child = start_child(std::move(command));
  ASSERT_TRUE(child) << child.error().message;
  auto outcome =
      child->run_to_end({1 << 20, OutputCap::Keep::kHead}, {32768, OutputCap::Keep::kTail}, 120s);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->status);
  EXPECT_TRUE(outcome->status->success());
  EXPECT_EQ(outcome->out.total, 100'000'000u);
  EXPECT_EQ(outcome->err.total, 100'000'000u);
  EXPECT_EQ(outcome->out.bytes, std::string(1 << 20, 'o'));
  EXPECT_EQ(outcome->err.bytes, std::string(32768, 'e'));
  EXPECT_LE(outcome->out.bytes.capacity(), 2u << 20);
  EXPECT_LE(outcome->err.bytes.capacity(), 4u * 32768);
}

TEST(Process, TailAndHeadKeepTheRightBytes) {
  Command command = shell("printf 0123456789; printf abcdefghij >&2");
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto child = start_child(std::move(command));
  ASSERT_TRUE(child);
  auto outcome = child->run_to_end({4}, {4, OutputCap::Keep::kTail}, 10s);
  ASSERT_TRUE(outcome && outcome->status);
  EXPECT_EQ(outcome->out.bytes, "0123");
  EXPECT_EQ(outcome->err.bytes, "ghij");
  EXPECT_EQ(outcome->out.total, 10u);
}

TEST(OutputBuffer, KeepsExactlyTheCapAcrossChunks) {
  for (const auto keep : {OutputCap::Keep::kHead, OutputCap::Keep::kTail}) {
    OutputBuffer exact({8, keep});
    exact.append("abcd");
    exact.append("efgh");
    EXPECT_EQ(exact.bytes(), "abcdefgh");
    EXPECT_FALSE(exact.cut());

    OutputBuffer over({8, keep});
    for (const char* chunk : {"abc", "defgh", "i", "jklmnopqrstuvwxyz"})
      over.append(chunk);
    EXPECT_EQ(over.bytes(), keep == OutputCap::Keep::kHead ? "abcdefgh" : "stuvwxyz");
    EXPECT_TRUE(over.cut());
    EXPECT_EQ(over.total(), 26u);
    EXPECT_EQ(over.take(), keep == OutputCap::Keep::kHead ? "abcdefgh" : "stuvwxyz");
  }
}

TEST(Process, StartFailuresNameTheSystemError) {
  TempDir dir;
  const auto plain = dir.write("not-executable", "#!/bin/sh\n");
  struct Case {
    Command command;
    std::string message;
  };
  Case cases[] = {
      {program("tellune-no-such-program"),
       "The command could not start: No such file or directory"},
      {program((dir / "missing").string()),
       "The command could not start: No such file or directory"},
      {program(plain.string()), "The command could not start: Permission denied"},
      {in_folder(program("/bin/true"), dir / "no-such-folder"),
       "The command could not start: No such file or directory"},
      // Without an environment there is no PATH to look a bare name up on.
      {without_env(program("true")), "The command could not start: No such file or directory"},
  };
  for (Case& c : cases) {
    auto child = start_child(std::move(c.command));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, c.message);
    EXPECT_EQ(child.error().kind, ErrorKind::kIo);
  }
}

TEST(Process, ExitCodesAndDeathBySignal) {
  auto exited = start_child(shell("exit 7"));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->wait().value(), (ExitStatus{7, 0}));
  // wait() again answers the same status.
  EXPECT_EQ(exited->wait().value(), (ExitStatus{7, 0}));

  auto killed = start_child(shell("kill -TERM $$"));
  ASSERT_TRUE(killed);
  const ExitStatus status = killed->wait().value();
  EXPECT_FALSE(status.code);
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_FALSE(status.success());
}

TEST(Process, WaitForTimesOutWhileTheChildRuns) {
  auto child = start_child(program("/bin/sleep", {"300"}));
  ASSERT_TRUE(child);
  auto still = child->wait_for(50ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  child->kill_group();
  auto ended = child->wait_for(5000ms);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

TEST(Process, EnvironmentInheritOverlayRemoveClear) {
  ::setenv("TELLUNE_TEST_KEEP", "kept", 1);
  ::setenv("TELLUNE_TEST_DROP", "dropped", 1);
  struct Case {
    bool inherit;
    std::map<std::string, std::optional<std::string>, std::less<>> env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {true, {}, {"TELLUNE_TEST_KEEP=kept", "TELLUNE_TEST_DROP=dropped"}, {}},
      {true,
       {{"TELLUNE_TEST_KEEP", "over"}, {"TELLUNE_TEST_DROP", std::nullopt}, {"NEW", "1"}},
       {"TELLUNE_TEST_KEEP=over", "NEW=1"},
       {"TELLUNE_TEST_DROP="}},
      {false, {{"ONLY", "this"}}, {"ONLY=this"}, {"TELLUNE_TEST_KEEP=", "PATH="}},
  };
  for (const Case& c : cases) {
    Command command = program("/usr/bin/env");
    command.inherit_env = c.inherit;
    command.env = c.env;
    const std::string out = output_of(std::move(command));
    for (const std::string& line : c.present)
      EXPECT_THAT(out, ::testing::HasSubstr(line + "\n"));
    for (const std::string& start : c.absent)
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(start)));
    if (!c.inherit) {
      EXPECT_EQ(out, "ONLY=this\n");
    }
  }
  ::unsetenv("TELLUNE_TEST_KEEP");
  ::unsetenv("TELLUNE_TEST_DROP");
}

TEST(Process, WorkingFolderAndArgumentsAreNotReinterpreted) {
  TempDir dir;
  EXPECT_EQ(output_of(in_folder(program("/bin/pwd"), dir.path())),
            std::filesystem::canonical(dir.path()).string() + "\n");
  // Each argument reaches the program as it is: no shell splits or expands it.
  Command printf_args = shell("printf '[%s]' \"$@\"");
  printf_args.args.insert(printf_args.args.end(), {"sh", "a b", "$HOME", "*", "'q'"});
  EXPECT_EQ(output_of(std::move(printf_args)), "[a b][$HOME][*]['q']");
}

TEST(Process, StreamsGoToFilesNullAndPipes) {
  TempDir dir;
  UniqueFd file(::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  Command to_file = shell("echo to-file; cat");
  to_file.out = Stdio::file(std::move(file));
  to_file.in = Stdio::null();
  auto child = start_child(std::move(to_file));
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait()->success());
  EXPECT_EQ(read_file(dir / "out.txt"), "to-file\n");

  Command echo = program("/bin/cat");
  echo.in = Stdio::pipe();
  echo.out = Stdio::pipe();
  echo.err = Stdio::null();
  auto cat = start_child(std::move(echo));
  ASSERT_TRUE(cat);
  UniqueFd in = cat->take_stdin();
  ASSERT_TRUE(in);
  ASSERT_EQ(::write(in.get(), "hello", 5), 5);
  in.reset();
  auto outcome = cat->run_to_end({64}, {64}, 10s);
  ASSERT_TRUE(outcome && outcome->status);
  EXPECT_EQ(outcome->out.bytes, "hello");
  EXPECT_EQ(outcome->err.total, 0u);
}

TEST(Process, WritingToTheInputOfAChildThatHasEndedFailsWithoutEndingUs) {
  Command gone = program("/bin/true");
  gone.in = Stdio::pipe();
  auto child = start_child(std::move(gone));
  ASSERT_TRUE(child);
  UniqueFd in = child->take_stdin();
  ASSERT_TRUE(child->wait()->success());
  errno = 0;
  EXPECT_EQ(::write(in.get(), "late", 4), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Process, NoOtherDescriptorReachesTheChild) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  UniqueFd leaked(::fcntl(STDERR_FILENO, F_DUPFD, 57));
  ASSERT_TRUE(leaked);
  const std::string path = "/proc/self/fd/" + std::to_string(leaked.get());
  EXPECT_EQ(output_of(shell("if [ -e " + path + " ]; then echo open; else echo closed; fi")),
            "closed\n");
}

TEST(Process, HandedOverDescriptorsArriveInOrderFromThree) {
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  UniqueFd write_end(to_child[1]);
  UniqueFd read_end(from_child[0]);
  Command relay = shell(
      "head -c 5 <&3 >&4; if [ -e /proc/self/fd/5 ]; then echo ' 5 open' >&4; fi; echo ' end' >&4");
  relay.extra_fds.emplace_back(to_child[0]);
  relay.extra_fds.emplace_back(from_child[1]);
  auto child = start_child(std::move(relay));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ(::write(write_end.get(), "hello", 5), 5);
  write_end.reset();
  ASSERT_TRUE(child->wait()->success());
  // This process kept no copy of the child's ends: the reply stream ends with the child.
  std::string reply;
  char chunk[64];
  for (ssize_t got; (got = ::read(read_end.get(), chunk, sizeof chunk)) > 0;)
    reply.append(chunk, static_cast<std::size_t>(got));
  EXPECT_EQ(reply, "hello end\n");
}

TEST(Process, ChildLeadsItsOwnGroup) {
  auto child = start_child(program("/bin/sleep", {"300"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
}

TEST(Process, ChildDiesWithTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread([&] {
    auto started = start_child(program("/bin/sleep", {"300"}));
    ASSERT_TRUE(started);
    child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  auto ended = child->wait_for(5000ms);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

TEST(FindOnPath, SkipsEmptyRelativeAndUnusableEntries) {
  TempDir dir;
  const auto make_tool = [&](const std::filesystem::path& folder, mode_t mode) {
    dir.write(folder / "tool", "#!/bin/sh\n");
    ::chmod((dir / folder / "tool").c_str(), mode);
  };
  make_tool("plain", 0644);
  make_tool("good", 0755);
  make_tool("later", 0755);
  std::filesystem::create_directories(dir / "folder/tool");
  const std::string root = dir.path().string();
  EXPECT_EQ(find_on_path("tool",
                         root + "/plain:" + root + "/folder:" + root + "/good:" + root + "/later"),
            dir / "good/tool");
  // Empty entries and relative ones would mean the current folder; they are never searched.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(root);
  EXPECT_EQ(find_on_path("tool", ":good:./good:"), std::nullopt);
  EXPECT_EQ(find_on_path("tool", ""), std::nullopt);
  EXPECT_EQ(find_on_path("good/tool", root), std::nullopt);
  std::filesystem::current_path(before);
}

TEST(WindowsRules, PathextCandidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pathext_candidates("claude", std::nullopt),
            (V{"claude", "claude.COM", "claude.EXE", "claude.BAT", "claude.CMD"}));
  EXPECT_EQ(pathext_candidates("codex", ".exe;.Cmd"), (V{"codex", "codex.exe", "codex.Cmd"}));
  EXPECT_EQ(pathext_candidates("codex", ""), (V{"codex", "codex"}));
}

TEST(WindowsRules, PathListSplitsOutsideQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_windows_path_list(R"(C:\a;"C:\b;c";;D:\)"),
            (V{R"(C:\a)", R"(C:\b;c)", "", R"(D:\)"}));
  EXPECT_EQ(split_windows_path_list(""), V{});
}

TEST(WindowsRules, ExitCodesAtOrAbove2To31AreNegative) {
  EXPECT_EQ(signed_exit_code(0), 0);
  EXPECT_EQ(signed_exit_code(1), 1);
  EXPECT_EQ(signed_exit_code(0x7FFFFFFFu), 2147483647);
  EXPECT_EQ(signed_exit_code(0x80000000u), -2147483647 - 1);
  EXPECT_EQ(signed_exit_code(0xC0000005u), -1073741819);
  EXPECT_EQ(signed_exit_code(0xFFFFFFFFu), -1);
}

}  // namespace
}  // namespace tellune::platform
