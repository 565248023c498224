#include "platform/process_unit.hpp"

#include <gtest/gtest.h>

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

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const auto [containment, escape, end] = info.param;
  constexpr std::array<const char*, 2> kContainments{"Automatic", "Keeper"};
  constexpr std::array<const char*, 5> kEscapes{"Setsid", "DoubleFork", "EnvI",
                                                "TermIgnoringDaemon", "PipeHolder"};
  constexpr std::array<const char*, 5> kEnds{"Reply", "Cancel", "TimeOut", "Close", "Quit"};
  return std::string(kContainments[static_cast<std::size_t>(containment)]) +
         kEscapes[static_cast<std::size_t>(escape)] + kEnds[static_cast<std::size_t>(end)];
}

INSTANTIATE_TEST_SUITE_P(
    EscapesByEnds, RunEndsWhole,
    ::testing::Combine(::testing::Values(Containment::kAutomatic, Containment::kKeeper),
                       ::testing::Values(Escape::kSetsid, Escape::kDoubleFork, Escape::kEnvI,
                                         Escape::kTermIgnoringDaemon, Escape::kPipeHolder),
                       ::testing::Values(End::kReply, End::kCancel, End::kTimeOut, End::kClose,
                                         End::kQuit)),
    case_name);

}  // namespace
}  // namespace tellune::platform
