// A run ends with the program that owns it, however that program ends: tellune-dev, running a
// command for the server that has started a process trying to leave the run, is killed, aborts
// or is asked to end, under each way of holding runs (forced, and named in each case's name);
// also when the run has stopped its keeper or put its owner's watch out of action first. Groups
// left by an owner that has gone are ended by the next owner, even one given the same number,
// and never those of a live owner in another pid namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "platform/process.hpp"
#include "platform/process_unit.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/escapes.hpp"
#include "tests/support/line_reader.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/run_groups.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::platform {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Escape;
using testing::KeeperAttack;

// How the owner ends while the run goes on.
enum class OwnerEnd {
  // SIGKILL: nothing of the owner runs any more.
  kKilled,
  // A crash: SIGABRT with its default action.
  kAborted,
  // A request to end (a terminal's Ctrl-C is alike).
  kTerminated,
};

using OwnerCase = std::tuple<Containment, OwnerEnd, Escape>;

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

// tellune-dev as the owner of runs in a home of the test's own, with a folder granted full access.
class DevOwner {
 protected:
  DevOwner() {
    std::filesystem::create_directories(folder_);
    const auto granted =
        testing::run_dev_tool({"settings", "set", "add_local_grant",
                               json::serialize(json::array{folder_.string(), "full_access"})},
                              home_.path());
    EXPECT_EQ(granted.code, 0) << granted.err;
  }

  // The arguments of `tellune-dev call shell.run` for `script` in the granted folder.
  std::vector<std::string> call_args(const std::string& script) const {
    const json::object args{{"root", folder_.string()},
                            {"mode", "full_access"},
                            {"work_context", {{"kind", "interactive"}}},
                            {"command", script}};
    return {"call", "shell.run", json::serialize(args), "--answer", "Run"};
  }

  // tellune-dev running `script` for the server, its runs held by `containment`, its result on
  // its standard output. The tool itself is held as `held_by` says: by a keeper of this test,
  // its groups are made in this test's own cgroup; by a cgroup, in a group of the test's own.
  // Either way nothing of this test's ends them before the checks have looked. `wrapper` goes
  // before the tool (a program and its arguments that run it).
  Result<Child> start_owner(Containment containment, const std::string& script,
                            Containment held_by = Containment::kKeeper,
                            std::vector<std::string> wrapper = {}) {
    std::vector<std::string> args = std::move(wrapper);
    args.push_back(testing::dev_tool_program());
    for (std::string& arg : call_args(script))
      args.push_back(std::move(arg));
    const std::string program = args.front();
    args.erase(args.begin());
    return start_child(Command{
        .program = program,
        .args = std::move(args),
        .env = {{"HOME", home_.path().string()},
                {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_DATA_HOME", (home_.path() / "data").string()},
                {"TELLUNE_TEST_CONTAINMENT", switch_value(containment)}},
        .in = Stdio::pipe(),
        .out = Stdio::pipe(),
        .err = Stdio::null(),
        .containment = held_by,
    });
  }

  testing::TempDir home_;
  std::filesystem::path folder_ = home_.path() / "work";
};

class OwnerEnds : public DevOwner, public ::testing::TestWithParam<OwnerCase> {};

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
      testing::wait_until([&] { return testing::run_groups_of(owner->pid()).empty(); }, 30s))
      << ::testing::PrintToString(testing::run_groups_of(owner->pid()));
}

std::string owner_case_name(const ::testing::TestParamInfo<OwnerCase>& info) {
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
    owner_case_name);

// A process group holds what stays in it, and only while its owner can end it: on a request to
// end.
INSTANTIATE_TEST_SUITE_P(ProcessGroupRuns, OwnerEnds,
                         ::testing::Combine(::testing::Values(Containment::kProcessGroup),
                                            ::testing::Values(OwnerEnd::kTerminated),
                                            ::testing::Values(Escape::kDoubleFork, Escape::kNohup)),
                         owner_case_name);

// The last line a `tellune-dev call` printed, its result frame; null when there was none.
json::value result_frame(const std::string& out) {
  std::string last;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty())
      last = line;
  }
  boost::system::error_code error;
  json::value frame = json::parse(last, error);
  return error ? json::value() : frame;
}

// What a run that answered printed on its standard output; empty when it did not answer.
std::string answered_output(const json::value& frame) {
  if (!frame.is_object() || !frame.as_object().contains("ok") || !frame.at("ok").as_bool())
    return {};
  return std::string(frame.at("value").at("stdout").as_string());
}

// The watch of `owner`: its running child of that name.
std::optional<pid_t> watch_of(pid_t owner) {
  for (const testing::ProcEntry& process : testing::living_processes()) {
    if (process.parent == owner && process.name == "tellune-watch")
      return process.pid;
  }
  return std::nullopt;
}

constexpr OutputCap kKeptOutput{.bytes = 1 << 20, .keep = OutputCap::Keep::kTail};

class KeeperAttacks : public DevOwner, public ::testing::TestWithParam<KeeperAttack> {};
class DevOwnerTest : public DevOwner, public ::testing::Test {};

// A run whose keepers are out of action still ends at its time-out, answered at once, and
// nothing of it is left.
TEST_P(KeeperAttacks, TheTimeOutStillAnswersAndEndsTheRun) {
  if (!containment_available(Containment::kKeeper))
    GTEST_SKIP() << "this host cannot hold runs by keepers";
  const std::string escaper = testing::escape_marker();
  const std::string program = testing::escape_marker();
  const json::object args{
      {"root", folder_.string()},
      {"mode", "full_access"},
      {"work_context", {{"kind", "interactive"}}},
      {"timeout", 3},
      {"command", testing::keeper_attack_script(GetParam(), escaper) + "sleep " + program}};
  auto owner = start_child(Command{
      .program = testing::dev_tool_program(),
      .args = {"call", "shell.run", json::serialize(args), "--answer", "Run"},
      .env = {{"HOME", home_.path().string()},
              {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
              {"XDG_DATA_HOME", (home_.path() / "data").string()},
              {"TELLUNE_TEST_CONTAINMENT", "keeper"}},
      .in = Stdio::null(),
      .out = Stdio::pipe(),
      .err = Stdio::null(),
      .containment = Containment::kKeeper,
  });
  ASSERT_TRUE(owner) << owner.error().message;
  ASSERT_TRUE(testing::marked_started(escaper));
  auto outcome = owner->run_to_end(kKeptOutput, kKeptOutput, 120s);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->status) << "no answer";
  const json::value frame = result_frame(outcome->out.bytes);
  ASSERT_TRUE(frame.is_object()) << outcome->out.bytes;
  EXPECT_EQ(frame.at("error"), "The command ran past 3 seconds and was stopped.") << frame;
  EXPECT_EQ(frame.at("kind"), "timeout");
  EXPECT_TRUE(testing::marked_gone(escaper));
  EXPECT_TRUE(testing::marked_gone(program));
}

// Whether a process above `pid` (up to this test) has stopped.
bool stopped_above(pid_t pid) {
  for (std::optional<pid_t> above = testing::parent_of(pid); above && *above != ::getpid();
       above = testing::parent_of(*above)) {
    if (testing::process_state(*above) == 'T')
      return true;
  }
  return false;
}

// The owner ends while its run has put its keepers out of action: killed while the keeper is
// stopped (the guard still ends the run), or asked to end while the guard is stopped and the
// keeper killed (the owner continues the guard as it quits).
TEST_P(KeeperAttacks, TheRunStillEndsWithItsOwner) {
  if (!containment_available(Containment::kKeeper))
    GTEST_SKIP() << "this host cannot hold runs by keepers";
  const KeeperAttack attack = GetParam();
  const std::string escaper = testing::escape_marker();
  const std::string program = testing::escape_marker();
  auto owner = start_owner(Containment::kKeeper, testing::keeper_attack_script(attack, escaper) +
                                                     "exec sleep " + program);
  ASSERT_TRUE(owner) << owner.error().message;
  ASSERT_TRUE(testing::marked_started(escaper));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto escaped = testing::marked_processes(escaper);
        return !escaped.empty() && stopped_above(escaped.front());
      },
      30s));
  const int end = attack == KeeperAttack::kKeeperStopped ? SIGKILL : SIGTERM;
  ASSERT_EQ(::kill(owner->pid(), end), 0);
  ASSERT_TRUE(owner->wait());
  EXPECT_TRUE(testing::marked_gone(escaper));
  EXPECT_TRUE(testing::marked_gone(program));
}

INSTANTIATE_TEST_SUITE_P(Attacks, KeeperAttacks,
                         ::testing::Values(KeeperAttack::kKeeperStopped,
                                           KeeperAttack::kGuardStoppedKeeperKilled),
                         [](const ::testing::TestParamInfo<KeeperAttack>& info) {
                           return info.param == KeeperAttack::kKeeperStopped
                                      ? std::string("KeeperStopped")
                                      : std::string("GuardStoppedKeeperKilled");
                         });

// How a run puts its owner's watch out of action.
enum class WatchLoss { kKilled, kStopped };

class LostWatch : public DevOwner, public ::testing::TestWithParam<WatchLoss> {};

// The owner replaces a watch that has exited or stopped answering (and reaps the old one), so
// that its runs still end once the owner is killed. The owner runs in a cgroup of the test's own.
TEST_P(LostWatch, IsReplacedSoThatTheRunStillEndsWithItsOwner) {
  if (!containment_available(Containment::kCgroup))
    GTEST_SKIP() << "this host has no delegated cgroup";
  const std::string escaper = testing::escape_marker();
  const std::string program = testing::escape_marker();
  auto owner =
      start_owner(Containment::kCgroup,
                  testing::escape_script(Escape::kSetsid, escaper) + "exec sleep " + program,
                  Containment::kCgroup);
  ASSERT_TRUE(owner) << owner.error().message;
  ASSERT_TRUE(testing::marked_started(escaper));
  ASSERT_TRUE(testing::marked_started(program));
  const std::optional<std::filesystem::path> home = testing::cgroup_of(owner->pid());
  ASSERT_TRUE(home);
  std::optional<pid_t> first;
  ASSERT_TRUE(
      testing::wait_until([&] { return (first = watch_of(owner->pid())).has_value(); }, 30s));

  ASSERT_EQ(::kill(*first, GetParam() == WatchLoss::kKilled ? SIGKILL : SIGSTOP), 0);
  const std::filesystem::path lost = "/proc/" + std::to_string(*first);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        const std::optional<pid_t> now = watch_of(owner->pid());
        return now && *now != *first && !std::filesystem::exists(lost);
      },
      60s))
      << "the lost watch is neither replaced nor reaped";
  ASSERT_EQ(::kill(owner->pid(), SIGKILL), 0);
  ASSERT_TRUE(owner->wait());
  EXPECT_TRUE(testing::marked_gone(escaper));
  EXPECT_TRUE(testing::marked_gone(program));
  EXPECT_TRUE(
      testing::wait_until([&] { return testing::run_groups_of(owner->pid(), *home).empty(); }, 30s))
      << ::testing::PrintToString(testing::run_groups_of(owner->pid(), *home));
}

INSTANTIATE_TEST_SUITE_P(Losses, LostWatch,
                         ::testing::Values(WatchLoss::kKilled, WatchLoss::kStopped),
                         [](const ::testing::TestParamInfo<WatchLoss>& info) {
                           return info.param == WatchLoss::kKilled ? std::string("Killed")
                                                                   : std::string("Stopped");
                         });

// In a pid namespace of its own (the first process, pid 1, runs this with the marker and the
// owner's command line): an owner makes its run group, puts a process in it and ends without a
// watch; a clock tick later, the next owner is given the same number again and runs its call.
// Prints the numbers both had and the call's last line, then waits for a line before it ends
// (which ends everything left in the namespace).
constexpr char kSameNumber[] = R"py(
import os, subprocess, sys
marker, tool = sys.argv[1], sys.argv[2:]
mount = next(l.split(' - ')[0].split()[4] for l in open('/proc/self/mountinfo')
             if l.split(' - ')[1].startswith('cgroup2 '))
home = mount + next(l[3:].strip() for l in open('/proc/self/cgroup') if l.startswith('0::'))
first = os.fork()
if first == 0:
    stat = open('/proc/self/stat').read()
    start = int(stat[stat.rfind(')') + 2:].split()[19])
    group = f'{home}/tellune-run-{os.getpid()}-1'
    os.mkdir(group)
    os.setxattr(group, 'user.tellune.owner',
                f'{os.getpid()} {start} {os.stat("/proc/self/ns/pid").st_ino}'.encode())
    if os.fork() == 0:
        open(group + '/cgroup.procs', 'w').write('0')
        os.execvp('sleep', ['sleep', marker])
    while float(open('/proc/uptime').read().split()[0]) * 100 < start + 2:
        pass
    os._exit(0)
os.waitpid(first, 0)
open('/proc/sys/kernel/ns_last_pid', 'w').write(str(first - 1))
second = subprocess.Popen(tool, stdout=subprocess.PIPE)
out = second.communicate()[0].decode()
print(first, second.pid)
print(([''] + out.splitlines())[-1], flush=True)
sys.stdin.readline()
)py";

// Runs the command line it is given in a pid namespace of its own and waits, as the namespace's
// first process, until everything in it has ended, reaping what falls to it.
constexpr char kReapEverything[] = R"py(
import os, subprocess, sys
subprocess.run(sys.argv[1:])
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
)py";

// A group left by a gone owner whose number the next owner is given again: the next owner's
// first run starts, and its watch ends the old group and what runs in it.
TEST_F(DevOwnerTest, AnOwnerGivenAGoneOnesNumberEndsItsGroupAndStillRuns) {
  if (!containment_available(Containment::kCgroup))
    GTEST_SKIP() << "this host has no delegated cgroup";
  const std::string left = testing::escape_marker();
  auto owner = start_owner(
      Containment::kCgroup, "echo ran", Containment::kCgroup,
      {"unshare", "--pid", "--fork", "--mount-proc", "python3", "-c", kSameNumber, left});
  ASSERT_TRUE(owner) << owner.error().message;
  const UniqueFd out = owner->take_stdout();
  testing::LineReader lines(out.get());
  const std::optional<std::string> numbers = lines.next(120s);
  ASSERT_TRUE(numbers) << "the owners did not run";
  std::istringstream both(*numbers);
  pid_t first = 0;
  pid_t second = 0;
  both >> first >> second;
  EXPECT_EQ(first, second) << "the namespace did not give the number again";
  const std::optional<std::string> printed = lines.next(60s);
  ASSERT_TRUE(printed);
  EXPECT_EQ(answered_output(result_frame(*printed)), "ran\n") << *printed;
  EXPECT_TRUE(testing::marked_gone(left));
  const std::optional<std::filesystem::path> home = testing::cgroup_of(owner->pid());
  ASSERT_TRUE(home);
  EXPECT_TRUE(
      testing::wait_until([&] { return testing::run_groups_of(first, *home).empty(); }, 30s))
      << ::testing::PrintToString(testing::run_groups_of(first, *home));
  const UniqueFd in = owner->take_stdin();
  ASSERT_EQ(::write(in.get(), "\n", 1), 1);
  EXPECT_TRUE(owner->wait());
}

// A second instance started in another pid namespace, sharing the live one's cgroup folder,
// cannot tell whether the live one's groups have an owner: it leaves them alone, and the live
// one's run goes on and answers.
TEST_F(DevOwnerTest, AnInstanceInAnotherPidNamespaceLeavesALiveOnesRunsAlone) {
  if (!containment_available(Containment::kCgroup))
    GTEST_SKIP() << "this host has no delegated cgroup";
  const std::string escaper = testing::escape_marker();
  const std::filesystem::path go = home_.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  auto live = start_owner(Containment::kCgroup,
                          testing::escape_script(Escape::kSetsid, escaper) + "read line < '" +
                              go.string() + "'\necho \"$line\"\n",
                          Containment::kCgroup);
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_TRUE(testing::marked_started(escaper));
  const std::optional<std::filesystem::path> home = testing::cgroup_of(live->pid());
  ASSERT_TRUE(home);

  auto other =
      start_owner(Containment::kCgroup, "echo other", Containment::kKeeper,
                  {"sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", home->string(),
                   "unshare", "--pid", "--fork", "--mount-proc", "python3", "-c", kReapEverything});
  ASSERT_TRUE(other) << other.error().message;
  auto ran = other->run_to_end(kKeptOutput, kKeptOutput, 120s);
  ASSERT_TRUE(ran && ran->status) << "the other instance did not end";
  EXPECT_EQ(answered_output(result_frame(ran->out.bytes)), "other\n") << ran->out.bytes;

  EXPECT_FALSE(testing::marked_processes(escaper).empty()) << "the live instance's run was ended";
  std::ofstream(go) << "alive\n";
  auto answered = live->run_to_end(kKeptOutput, kKeptOutput, 120s);
  ASSERT_TRUE(answered && answered->status) << "the live instance did not answer";
  EXPECT_EQ(answered_output(result_frame(answered->out.bytes)), "alive\n") << answered->out.bytes;
  EXPECT_TRUE(testing::marked_gone(escaper));
  EXPECT_TRUE(
      testing::wait_until([&] { return testing::run_groups_of(live->pid(), *home).empty(); }, 30s));
}

}  // namespace
}  // namespace tellune::platform
