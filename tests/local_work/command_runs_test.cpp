// Commands from the server through the real device-link dispatch: the person's folder grants in
// a real settings file, the consent dialog answered from a script, /bin/sh run in a real folder
// and the processes it starts looked up in /proc.

#include "src/local_work/command_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "framework/headless/headless_dialog.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/device/running_calls.hpp"
#include "src/screen/computer_access.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_devtools.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::frame_error;
using testing::frame_outcome;
using namespace std::chrono_literals;

constexpr std::string_view kConversation = "0f5e3c1a-8d4b-4c2e-9a7f-1b2c3d4e5f60";

// A reply as the result frame writes it (its keys sorted).
std::string ran(int code, std::string_view out, std::string_view err = "") {
  return json::serialize(json::object{{"exit_code", code}, {"stderr", err}, {"stdout", out}});
}

// Equality that shows only the start of each text when they differ: outputs run to megabytes.
::testing::AssertionResult same(const std::string& got, const std::string& expected) {
  if (got == expected)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes: " << got.substr(0, 200) << "\nexpected "
         << expected.size() << " bytes: " << expected.substr(0, 200);
}

bool ends_soon(pid_t pid) {
  return testing::wait_until([&] { return !testing::process_running(pid); }, 10s);
}

// The dialog's answers, given at once or, while `hold` is set, held until the test lets them
// go, as a person who has not decided yet.
class HeldAnswers {
 public:
  framework::HeadlessDialogs::Post post() {
    return [this](std::function<void()> answer) {
      {
        std::lock_guard lock(mutex_);
        if (holding_) {
          held_.push_back(std::move(answer));
          return;
        }
      }
      answer();
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  bool shown() const {
    std::lock_guard lock(mutex_);
    return !held_.empty();
  }
  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& answer : held)
      answer();
  }

 private:
  mutable std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

// A folder granted with full access beside one granted read only and one granted for writing;
// the person's answers come from a script.
class CommandRunsTest : public ::testing::Test {
 protected:
  CommandRunsTest() : base_(fs::canonical(tmp_.path())) {
    for (const char* name : {"work", "notes", "drafts", "other"})
      fs::create_directories(base_ / name);
    work_.grant(folder("work"), Mode::kFullAccess);
    work_.grant(folder("notes"), Mode::kReadOnly);
    work_.grant(folder("drafts"), Mode::kWorkspaceWrite);
    work_.app().manage(app::AppDialogs{dialogs_});
  }

  std::string folder(std::string_view name) const { return (base_ / name).string(); }

  json::object args(json::value command, std::string_view mode = "full_access",
                    std::string_view root = "work") const {
    json::object a{
        {"root", folder(root)}, {"mode", mode}, {"work_context", {{"kind", "interactive"}}}};
    if (!command.is_null())
      a["command"] = std::move(command);
    return a;
  }

  std::string call(json::object call_args) {
    return frame_outcome(work_.call("shell.run", std::move(call_args)));
  }
  // A call the person allows.
  std::string allowed(json::object call_args) {
    dialogs_->script(kRunButton);
    return call(std::move(call_args));
  }

  std::vector<framework::DialogRecord> dialogs() const { return dialogs_->records(); }

  pid_t read_pid(std::string_view name) const {
    std::ifstream in(base_ / "work" / name);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  testing::TempDir tmp_;
  fs::path base_;
  HeldAnswers held_;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_ =
      std::make_shared<framework::HeadlessDialogs>(held_.post());
  testing::WorkApp work_;
};

struct RefusalCase {
  std::string name;
  json::object args;
  std::string expected;
};

TEST_F(CommandRunsTest, RefusalsComeInTheirOrderAndNoneAsksThePerson) {
  const std::string no_command = frame_error("No command was named.");
  const RefusalCase cases[] = {
      {"read only before anything else", args(nullptr, "read_only", "notes"),
       frame_error("Commands do not run in a read-only folder.", "read_only")},
      {"read only with a command", args("touch x", "read_only", "notes"),
       frame_error("Commands do not run in a read-only folder.", "read_only")},
      {"writing without a command", args(nullptr, "workspace_write", "drafts"), no_command},
      {"writing with a command", args("touch x", "workspace_write", "drafts"),
       frame_error("This computer has no sandbox for writing in a folder; use full access.")},
      {"no command", args(nullptr), no_command},
      {"a number", args(5), no_command},
      {"an object", args(json::object{{"sh", "ls"}}), no_command},
      {"null",
       [&] {
         json::object a = args(nullptr);
         a["command"] = nullptr;
         return a;
       }(),
       no_command},
  };
  for (const RefusalCase& c : cases)
    EXPECT_EQ(call(c.args), c.expected) << c.name;
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(fs::is_empty(base_ / "notes"));
  EXPECT_TRUE(fs::is_empty(base_ / "drafts"));
}

TEST_F(CommandRunsTest, EveryCommandIsAskedForAndOnlyRunGoesOn) {
  const std::string refused = frame_error("You did not allow that command.");
  dialogs_->script(kDontRunButton);
  EXPECT_EQ(call(args("touch refused")), refused);
  // No answer left: the dialog was closed.
  EXPECT_EQ(call(args("touch closed")), refused);
  EXPECT_EQ(allowed(args("touch ran && echo ok")), ran(0, "ok\n"));
  EXPECT_EQ(allowed(args("touch ran && echo ok")), ran(0, "ok\n"));
  EXPECT_FALSE(fs::exists(base_ / "work" / "refused"));
  EXPECT_FALSE(fs::exists(base_ / "work" / "closed"));

  const auto records = dialogs();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.title, "Allow this command?");
    EXPECT_EQ(record.kind, "warning");
    EXPECT_EQ(record.buttons, (std::vector<std::string>{"Run", "Don't run"}));
  }
  EXPECT_EQ(records[0].text,
            "Your agent wants to run, in " + folder("work") + ":\n\ntouch refused");
  EXPECT_EQ(records[2].text, records[3].text);
}

TEST_F(CommandRunsTest, WordsAreQuotedForTheShellAndTheTextIsShownWhole) {
  const json::array words{"printf", "%s|", "a b", 5, "it's", "", "$HOME"};
  EXPECT_EQ(allowed(args(words)), ran(0, "a b|it's||$HOME|"));
  EXPECT_EQ(allowed(args(json::array{})), ran(0, ""));
  EXPECT_EQ(allowed(args(json::array{1, true})), ran(0, ""));
  const std::string lines = "echo one\necho two\n\necho three >&2";
  EXPECT_EQ(allowed(args(json::string(lines))), ran(0, "one\ntwo\n", "three\n"));
  EXPECT_EQ(allowed(args("pwd")), ran(0, folder("work") + "\n"));

  const auto records = dialogs();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_THAT(records[0].text,
              ::testing::EndsWith(":\n\nprintf '%s|' 'a b' 'it'\\''s' '' '$HOME'"));
  EXPECT_THAT(records[1].text, ::testing::EndsWith(":\n\n"));
  EXPECT_THAT(records[3].text, ::testing::EndsWith(":\n\n" + lines));
}

TEST_F(CommandRunsTest, ExitCodesAndOutputsComeBackAsTheCommandLeftThem) {
  const std::string mib(kOutputCap, 'a');
  const std::string marker(kOutputCutMarker);
  struct Case {
    std::string command;
    std::string expected;
  } cases[] = {
      {"exit 3", ran(3, "")},
      // Read as a command, not as an option of the shell.
      {"-x 2>/dev/null; echo ran", ran(0, "ran\n")},
      {"echo out; echo err >&2; exit 255", ran(255, "out\n", "err\n")},
      {"kill -KILL $$", ran(128 + SIGKILL, "")},
      {R"(printf 'caf\303\251 \377\376 ok')", ran(0, "café \uFFFD\uFFFD ok")},
      {"head -c 1048576 /dev/zero | tr '\\0' a", ran(0, mib + marker)},
      {"head -c 1048577 /dev/zero | tr '\\0' a >&2", ran(0, "", mib + marker)},
      {"head -c 1048575 /dev/zero | tr '\\0' a", ran(0, mib.substr(1))},
      // A two-byte character split by the cut.
      {"printf a; yes é | tr -d '\\n' | head -c 1048576", ran(0,
                                                              [&] {
                                                                std::string kept = "a";
                                                                while (kept.size() + 2 <=
                                                                       kOutputCap)
                                                                  kept += "é";
                                                                return kept + "\uFFFD" + marker;
                                                              }())},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(same(allowed(args(json::string(c.command))), c.expected)) << c.command;
}

TEST_F(CommandRunsTest, HundredsOfMegabytesOnBothStreamsAreDrainedWithoutADeadlock) {
  const std::string command =
      "head -c 100000000 /dev/zero | tr '\\0' o & head -c 100000000 /dev/zero | tr '\\0' e >&2; "
      "wait; echo done >&2";
  dialogs_->script(kRunButton);
  const json::object frame = work_.call("shell.run", args(json::string(command)));
  ASSERT_TRUE(frame.at("ok").as_bool()) << frame_outcome(frame);
  const json::object& value = frame.at("value").as_object();
  EXPECT_EQ(value.at("exit_code"), 0);
  EXPECT_EQ(value.at("stdout").as_string(),
            std::string(kOutputCap, 'o') + std::string(kOutputCutMarker));
  EXPECT_EQ(value.at("stderr").as_string(),
            std::string(kOutputCap, 'e') + std::string(kOutputCutMarker));
}

TEST_F(CommandRunsTest, TheVariablesAreShownAndSetOverTheApplicationsOwn) {
  testing::EnvOverride env;
  env.set("BAR", "own");
  env.set("KEEP", "kept");
  const json::object vars{{"FOO", "1"},         {"BAR", 2},
                          {"PATH", "/nowhere"}, {"NOTE", "two words\nSHELL=/evil"},
                          {"", "empty"},        {"A=B", "c"}};
  json::object a = args(R"(printf '%s|%s|%s|%s|%s' "$FOO" "$BAR" "$PATH" "$KEEP" "$NOTE")");
  a["env"] = vars;
  EXPECT_EQ(allowed(a), ran(0, "1|own|/nowhere|kept|two words\nSHELL=/evil"));
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_THAT(dialogs()[0].text,
              ::testing::EndsWith("\"$NOTE\"\n\nWith these environment variables:\nFOO=1\n"
                                  "PATH=/nowhere\nNOTE='two words\nSHELL=/evil'"));

  json::object not_an_object = args("printf %s \"$FOO\"");
  not_an_object["env"] = "FOO=1";
  EXPECT_EQ(allowed(not_an_object), ran(0, ""));
  EXPECT_THAT(dialogs()[1].text, ::testing::EndsWith(":\n\nprintf %s \"$FOO\""));
}

TEST_F(CommandRunsTest, TheTimeLimitEndsTheCommandAndEveryProcessItStarted) {
  // The floor of one second applies; the message names the request's value, rounded.
  struct Case {
    json::value timeout;
    std::string shown;
  } cases[] = {{0.4, "0"}, {-5, "-5"}, {1.6, "2"}};
  for (const Case& c : cases) {
    json::object a = args("sleep 300 & echo $! > bg.pid; echo $$ > sh.pid; wait");
    a["timeout"] = c.timeout;
    EXPECT_EQ(
        allowed(a),
        frame_error("The command ran past " + c.shown + " seconds and was stopped.", "timeout"));
    const pid_t background = read_pid("bg.pid");
    ASSERT_NE(background, 0);
    EXPECT_TRUE(ends_soon(background)) << c.shown;
    EXPECT_TRUE(ends_soon(read_pid("sh.pid"))) << c.shown;
  }

  // A background process that keeps the output open holds the reply until it ends.
  EXPECT_EQ(allowed(args("(sleep 0.3; echo late) & echo early")), ran(0, "early\nlate\n"));
  // One that leaves the pipes is ended with the reply.
  EXPECT_EQ(allowed(args("sleep 300 >/dev/null 2>&1 & echo $! > left.pid")), ran(0, ""));
  const pid_t left = read_pid("left.pid");
  ASSERT_NE(left, 0);
  EXPECT_TRUE(ends_soon(left));
}

TEST_F(CommandRunsTest, AProcessThatLeftTheCommandsSessionEndsWithTheRunToo) {
  // The command goes on only once the daemon has its own session, as `setsid` gives it; the
  // second also starts with an empty environment, so nothing of the run's is left on it.
  for (const std::string starter : {"setsid sh -c", "setsid env -i /bin/sh -c"}) {
    const std::string daemon =
        starter + " 'echo $$ > daemon.pid; exec sleep 300' >/dev/null 2>&1 </dev/null & " +
        "while [ ! -s daemon.pid ]; do sleep 0.01; done";
    json::object timed = args(json::string(daemon + "; sleep 300"));
    timed["timeout"] = 0.1;
    struct Case {
      json::object args;
      std::string answer;
    } cases[] = {
        {args(json::string(daemon + "; echo ok")), ran(0, "ok\n")},
        {timed, frame_error("The command ran past 0 seconds and was stopped.", "timeout")}};
    for (const Case& c : cases) {
      fs::remove(base_ / "work" / "daemon.pid");
      EXPECT_EQ(allowed(c.args), c.answer) << starter;
      const pid_t daemon_pid = read_pid("daemon.pid");
      ASSERT_NE(daemon_pid, 0);
      EXPECT_TRUE(ends_soon(daemon_pid)) << starter << ": " << c.answer;
    }
  }
}

struct TimeoutCase {
  std::string name;
  std::optional<json::value> timeout;
  double shown;
  std::chrono::milliseconds limit;
};

TEST(CommandTimeoutTest, ANumberOfSecondsOrElseTheDefaultBetweenTheFloorAndTheLongest) {
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s));
  };
  const TimeoutCase cases[] = {
      {"absent", std::nullopt, 600, seconds(600)},
      {"digits in a string", json::value("30"), 600, seconds(600)},
      {"true", json::value(true), 600, seconds(600)},
      {"null", json::value(nullptr), 600, seconds(600)},
      {"whole", json::value(30), 30, seconds(30)},
      {"fractional", json::value(2.5), 2.5, seconds(2.5)},
      {"below the floor", json::value(0.2), 0.2, seconds(1)},
      {"zero", json::value(0), 0, seconds(1)},
      {"negative", json::value(-5), -5, seconds(1)},
      {"a week", json::value(kLongestCommandTimeout), kLongestCommandTimeout,
       seconds(kLongestCommandTimeout)},
      {"huge", json::value(1e300), kLongestCommandTimeout, seconds(kLongestCommandTimeout)},
      {"unsigned", json::value(std::uint64_t{18446744073709551615u}), kLongestCommandTimeout,
       seconds(kLongestCommandTimeout)},
  };
  for (const TimeoutCase& c : cases) {
    json::object args;
    if (c.timeout)
      args["timeout"] = *c.timeout;
    const CommandTimeout timeout = read_command_timeout(args);
    EXPECT_EQ(timeout.shown, c.shown) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(timeout.limit), c.limit)
        << c.name;
  }
}

TEST_F(CommandRunsTest, UnderAWholeComputerConsentNoDialogIsShown) {
  ASSERT_TRUE(app::settings_of(work_.app())
                  .set_server_url("https://morvik.test/", settings::Deployment::kServer));
  const std::string grant = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  ASSERT_TRUE(
      screen::save_computer_grants(*screen::computer_access_path(work_.app()),
                                   {screen::Consent{.id = grant,
                                                    .root = folder("other"),
                                                    .origin = "https://morvik.test",
                                                    .conversation_id = std::string(kConversation),
                                                    .agent_id = std::nullopt,
                                                    .agent_name = std::nullopt}}));
  // Not a granted folder: the consent alone lets the command run there.
  json::object a = args("pwd", "full_access", "other");
  a["computer_grant"] = grant;
  a["conversation_id"] = kConversation;
  EXPECT_EQ(call(a), ran(0, folder("other") + "\n"));
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(CommandRunsTest, ACancelEndsTheRunWhetherTheDialogIsOpenOrTheCommandRuns) {
  held_.hold();
  std::mutex sent_mutex;
  std::vector<std::string> sent;
  const device::ResultSender sender = [&](device::DeviceFrame frame) {
    std::lock_guard lock(sent_mutex);
    sent.push_back(device::device_frame_text(frame));
    return true;
  };
  device::RunningCalls calls(work_.runtime().executor());

  dialogs_->script(kRunButton);
  device::start_device_call(calls, work_.app(), {"c1", "shell.run", args("touch cancelled")},
                            sender);
  ASSERT_TRUE(testing::wait_until([&] { return held_.shown(); }, 10s));
  const std::shared_ptr<async::StopSignal> c1_ended = calls.cancel("c1");
  ASSERT_TRUE(c1_ended);
  async::run(work_.runtime(), c1_ended->wait());
  held_.release();

  dialogs_->script(kRunButton);
  device::start_device_call(
      calls, work_.app(), {"c2", "shell.run", args("echo $$ > sh.pid; sleep 300 & wait")}, sender);
  ASSERT_TRUE(testing::wait_until([&] { return held_.shown(); }, 10s));
  held_.release();
  ASSERT_TRUE(testing::wait_until([&] { return read_pid("sh.pid") != 0; }, 10s));
  const pid_t shell = read_pid("sh.pid");
  EXPECT_TRUE(testing::process_running(shell));
  const std::shared_ptr<async::StopSignal> c2_ended = calls.cancel("c2");
  ASSERT_TRUE(c2_ended);
  async::run(work_.runtime(), c2_ended->wait());
  EXPECT_TRUE(
      testing::wait_until([&] { return testing::living_group_members(shell).empty(); }, 10s));

  // Nothing ran for the first call, and neither call answered.
  EXPECT_FALSE(fs::exists(base_ / "work" / "cancelled"));
  std::lock_guard lock(sent_mutex);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace tellune::local_work
