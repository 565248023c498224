#include "platform/process_unit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/async_process.hpp"
#include "tests/support/escapes.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/program_run.hpp"

namespace tellune::platform {
namespace {

using namespace std::chrono_literals;
using testing::Escape;

// How a run ends.
enum class End {
  // The program exits by itself and its owner is done with it.
  kReply,
  // The coroutine running it is cancelled.
  kCancel,
  // Its time runs out.
  kTimeOut,
  // Its owner ends it (an adapter or a browser closed).
  kClose,
  // The application quits: its runs are ended, then the process (here: the thread that
  // started the run) ends.
  kQuit,
};

using Case = std::tuple<Containment, Escape, End>;

asio::awaitable<void> run_for_long(AsyncChild child) {
  (void)co_await child.run_to_end({1024}, {1024}, 300s);
}

// Cancels a long run from another thread, as a cancel frame does, and waits until its
// coroutine has ended.
void cancel_run(Child child) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, run_for_long(AsyncChild(io.get_executor(), std::move(child))),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  std::thread loop([&] { io.run(); });
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  loop.join();
}

class RunEndsWhole : public ::testing::TestWithParam<Case> {};

TEST_P(RunEndsWhole, NoProcessOfTheRunIsLeft) {
  const auto [containment, escape, end] = GetParam();
  if (!containment_available(containment))
    GTEST_SKIP() << "this host cannot hold runs that way";
  const std::string marker = testing::escape_marker();
  // The program itself goes on after starting the escaper, except where it replies.
  const std::string rest = end == End::kReply ? "exit 0" : "exec sleep 300";
  Command command = testing::piped_shell(testing::escape_script(escape, marker) + rest);
  command.containment = containment;

  pid_t program = -1;
  if (end == End::kQuit) {
    std::optional<Child> held;
    std::thread starter([&] {
      auto started = start_child(std::move(command));
      ASSERT_TRUE(started) << started.error().message;
      program = started->pid();
      held.emplace(std::move(*started));
      ASSERT_TRUE(testing::marked_started(marker));
      end_all_runs();
    });
    starter.join();
    EXPECT_TRUE(testing::marked_gone(marker));
    held.reset();
  } else {
    auto started = start_child(std::move(command));
    ASSERT_TRUE(started) << started.error().message;
    Child child = std::move(*started);
    program = child.pid();
    ASSERT_TRUE(testing::marked_started(marker));
    switch (end) {
      case End::kReply: {
        auto status = child.wait();
        ASSERT_TRUE(status && status->success());
        break;
      }
      case End::kCancel:
        cancel_run(std::move(child));
        break;
      case End::kTimeOut: {
        auto outcome = child.run_to_end({1024}, {1024}, 300ms);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_FALSE(outcome->status);
        break;
      }
      case End::kClose: {
        child.kill_group();
        auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGKILL);
        break;
      }
      case End::kQuit:
        break;
    }
    { Child dropped = std::move(child); }
    EXPECT_TRUE(testing::marked_gone(marker));
  }
  EXPECT_FALSE(testing::process_running(program));
}

constexpr std::array<const char*, 4> kContainments{"Automatic", "Keeper", "Cgroup", "ProcessGroup"};
constexpr std::array<const char*, 6> kEscapes{
    "Setsid", "DoubleFork", "EnvI", "TermIgnoringDaemon", "PipeHolder", "Nohup"};

const char* name_of(Containment containment) {
  return kContainments[static_cast<std::size_t>(containment)];
}
const char* name_of(Escape escape) {
  return kEscapes[static_cast<std::size_t>(escape)];
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const auto [containment, escape, end] = info.param;
  constexpr std::array<const char*, 5> kEnds{"Reply", "Cancel", "TimeOut", "Close", "Quit"};
  return std::string(name_of(containment)) + name_of(escape) + kEnds[static_cast<std::size_t>(end)];
}

const auto kEveryEscape =
    ::testing::Values(Escape::kSetsid, Escape::kDoubleFork, Escape::kEnvI,
                      Escape::kTermIgnoringDaemon, Escape::kPipeHolder, Escape::kNohup);
// What a process group holds: the processes that stay in it.
const auto kInGroupEscapes = ::testing::Values(Escape::kDoubleFork, Escape::kNohup);
const auto kEveryEnd =
    ::testing::Values(End::kReply, End::kCancel, End::kTimeOut, End::kClose, End::kQuit);

INSTANTIATE_TEST_SUITE_P(EscapesByEnds, RunEndsWhole,
                         ::testing::Combine(::testing::Values(Containment::kCgroup,
                                                              Containment::kKeeper),
                                            kEveryEscape, kEveryEnd),
                         case_name);

INSTANTIATE_TEST_SUITE_P(InGroupEscapesByEnds, RunEndsWhole,
                         ::testing::Combine(::testing::Values(Containment::kProcessGroup),
                                            kInGroupEscapes, kEveryEnd),
                         case_name);

// Which of a run's two keepers is killed: the program's parent, or the guard above it.
enum class Killed { kKeeper, kGuard };

class KilledKeeper : public ::testing::TestWithParam<std::tuple<Escape, Killed>> {};

// A keeper killed by accident (an OOM kill) must not set the run free: the other one ends it,
// and the owner hears that the run was killed.
TEST_P(KilledKeeper, StillEndsTheWholeRun) {
  const auto [escape, killed] = GetParam();
  const std::string marker = testing::escape_marker();
  Command command = testing::piped_shell(testing::escape_script(escape, marker) + "exec sleep 300");
  command.containment = Containment::kKeeper;
  auto started = start_child(std::move(command));
  ASSERT_TRUE(started) << started.error().message;
  Child child = std::move(*started);
  ASSERT_TRUE(testing::marked_started(marker));
  const std::optional<pid_t> keeper = testing::parent_of(child.pid());
  ASSERT_TRUE(keeper);
  const std::optional<pid_t> guard = testing::parent_of(*keeper);
  ASSERT_TRUE(guard);
  ASSERT_EQ(testing::parent_of(*guard), ::getpid());

  ASSERT_EQ(::kill(killed == Killed::kKeeper ? *keeper : *guard, SIGKILL), 0);
  // Looked at while the child is still held, so that nothing but the keepers ends the run.
  EXPECT_TRUE(testing::marked_gone(marker));
  auto status = child.wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(testing::process_running(child.pid()));
}

std::string killed_name(const ::testing::TestParamInfo<std::tuple<Escape, Killed>>& info) {
  const auto [escape, killed] = info.param;
  return std::string(name_of(escape)) +
         (killed == Killed::kKeeper ? "KeeperKilled" : "GuardKilled");
}

INSTANTIATE_TEST_SUITE_P(Escapes, KilledKeeper,
                         ::testing::Combine(kEveryEscape,
                                            ::testing::Values(Killed::kKeeper, Killed::kGuard)),
                         killed_name);

}  // namespace
}  // namespace tellune::platform
