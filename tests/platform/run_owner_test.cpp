// A run ends with the program that owns it, however that program ends: tellune-dev, running a
// command for the server that has started a process trying to leave the run, is killed, aborts
// or is asked to end, under each way of holding runs (forced, and named in each case's name).

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <tuple>

#include "platform/process.hpp"
#include "platform/process_unit.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/escapes.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/run_groups.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::platform {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Escape;

// How the owner ends while the run goes on.
enum class OwnerEnd {
  // SIGKILL: nothing of the owner runs any more.
  kKilled,
  // A crash: SIGABRT with its default action.
  kAborted,
  // A request to end (a terminal's Ctrl-C is alike).
  kTerminated,
};

using Case = std::tuple<Containment, OwnerEnd, Escape>;

// The value of the test build's containment switch for runs held by `containment`.
std::string switch_value(Containment containment) {
  switch (containment) {
    case Containment::kCgroup:
      return "cgroup";
    case Containment::kKeeper:
      return "keeper";
    case Containment::kProcessGroup:
      return "process-group";
    case Containment::kAutomatic:
      break;
  }
  return {};
}

int signal_of(OwnerEnd end) {
  switch (end) {
    case OwnerEnd::kKilled:
      return SIGKILL;
    case OwnerEnd::kAborted:
      return SIGABRT;
    case OwnerEnd::kTerminated:
      return SIGTERM;
  }
  return SIGKILL;
}

class OwnerEnds : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    const auto granted =
        testing::run_dev_tool({"settings", "set", "add_local_grant",
                               json::serialize(json::array{folder_.string(), "full_access"})},
                              home_.path());
    ASSERT_EQ(granted.code, 0) << granted.err;
  }

  // tellune-dev running `script` for the server, its runs held by `containment`. The tool itself
  // is held by a keeper of this test, so that its groups are made in this test's own cgroup
  // and nothing of this test's ends them before the checks have looked.
  Result<Child> start_owner(Containment containment, const std::string& script) {
    const json::object args{{"root", folder_.string()},
                            {"mode", "full_access"},
                            {"work_context", {{"kind", "interactive"}}},
                            {"command", script}};
    return start_child(Command{
        .program = testing::dev_tool_program(),
        .args = {"call", "shell.run", json::serialize(args), "--answer", "Run"},
        .env = {{"HOME", home_.path().string()},
                {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_DATA_HOME", (home_.path() / "data").string()},
                {"TELLUNE_TEST_CONTAINMENT", switch_value(containment)}},
        .in = Stdio::null(),
        .out = Stdio::null(),
        .err = Stdio::null(),
        .containment = Containment::kKeeper,
    });
  }

  testing::TempDir home_;
  std::filesystem::path folder_ = home_.path() / "work";
};

TEST_P(OwnerEnds, NothingOfTheRunOutlivesItsOwner) {
  const auto [containment, end, escape] = GetParam();
  if (!containment_available(containment))
    GTEST_SKIP() << "this host cannot hold runs that way";
  const std::string escaper = testing::escape_marker();
  const std::string program = testing::escape_marker();
  auto owner =
      start_owner(containment, testing::escape_script(escape, escaper) + "exec sleep " + program);
  ASSERT_TRUE(owner) << owner.error().message;
  ASSERT_TRUE(testing::marked_started(escaper));
  ASSERT_TRUE(testing::marked_started(program));

  ASSERT_EQ(::kill(owner->pid(), signal_of(end)), 0);
  auto status = owner->wait();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal, signal_of(end));
  // Looked at while the tool's own unit is still held, so that only what the tool arranged
  // ends the run.
  EXPECT_TRUE(testing::marked_gone(escaper));
  EXPECT_TRUE(testing::marked_gone(program));
  EXPECT_TRUE(
      testing::poll_until([&] { return testing::run_groups_of(owner->pid()).empty(); }, 30s))
      << ::testing::PrintToString(testing::run_groups_of(owner->pid()));
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const auto [containment, end, escape] = info.param;
  constexpr std::array<const char*, 4> kContainments{"Automatic", "Keeper", "Cgroup",
                                                     "ProcessGroup"};
  constexpr std::array<const char*, 6> kEscapes{
      "Setsid", "DoubleFork", "EnvI", "TermIgnoringDaemon", "PipeHolder", "Nohup"};
  constexpr std::array<const char*, 3> kEnds{"OwnerKilled", "OwnerAborted", "OwnerTerminated"};
  return std::string(kContainments[static_cast<std::size_t>(containment)]) +
         kEscapes[static_cast<std::size_t>(escape)] + kEnds[static_cast<std::size_t>(end)];
}

INSTANTIATE_TEST_SUITE_P(
    HeldRuns, OwnerEnds,
    ::testing::Combine(
        ::testing::Values(Containment::kCgroup, Containment::kKeeper),
        ::testing::Values(OwnerEnd::kKilled, OwnerEnd::kAborted, OwnerEnd::kTerminated),
        ::testing::Values(Escape::kSetsid, Escape::kDoubleFork, Escape::kEnvI,
                          Escape::kTermIgnoringDaemon, Escape::kPipeHolder, Escape::kNohup)),
    case_name);

// A process group holds what stays in it, and only while its owner can end it: on a request to
// end.
INSTANTIATE_TEST_SUITE_P(ProcessGroupRuns, OwnerEnds,
                         ::testing::Combine(::testing::Values(Containment::kProcessGroup),
                                            ::testing::Values(OwnerEnd::kTerminated),
                                            ::testing::Values(Escape::kDoubleFork, Escape::kNohup)),
                         case_name);

}  // namespace
}  // namespace tellune::platform
