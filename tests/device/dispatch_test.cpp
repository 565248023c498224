#include "src/device/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "base/async/stop_signal.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/headless/headless_menu.hpp"
#include "src/app/app_services.hpp"
#include "src/app/tray_texts.hpp"
#include "src/device/running_calls.hpp"
#include "src/shell/app_assembly.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::device {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The frames a link would have written, in the order the calls sent them.
class SentFrames {
 public:
  ResultSender sender() {
    return [this](DeviceFrame frame) {
      std::lock_guard lock(mutex_);
      texts_.push_back(device_frame_text(frame));
      return true;
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    auto created = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(),
                                          framework::AppConfig{});
    app_.emplace(*created);
    app_->manage(app::AsyncRuntime{runtime_});
    app_->manage(app::AppMenus{.trays = trays_});
    app_->manage(app::TrayTooltip{});
    app_->manage(settings::SettingsStore(config_.path()));
    shell::manage_subsystem_states(*app_);
  }
  // A call's task still ends on the runtime's threads after its result went out; the runtime
  // must not end on one of them.
  ~DispatchTest() override { app::release_application(app_, runtime_); }

  // Creates the tray icon "tray" as the shell does.
  framework::TrayIcon make_tray() {
    Result<framework::TrayIcon> tray = trays_->create({app::kTrayId, {}, "Tellune", {}});
    EXPECT_TRUE(tray);
    return *tray;
  }

  // The result frame of one call, as written on the socket.
  std::string result_of(std::string op, std::string_view args_json = "{}") {
    SentFrames sent;
    async::run(*runtime_,
               run_device_call(*app_, "c1", std::move(op),
                               boost::json::parse(args_json).as_object(), sent.sender()));
    const std::vector<std::string> texts = sent.texts();
    EXPECT_EQ(texts.size(), 1u);
    return texts.empty() ? std::string() : texts.front();
  }

  // No folder is granted in the settings it holds.
  testing::TempDir config_;
  std::shared_ptr<async::Runtime> runtime_ =
      std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 4});
  std::shared_ptr<framework::Trays> trays_ = std::make_shared<framework::Trays>(
      std::make_shared<framework::HeadlessMenus>(std::make_shared<framework::MenuChoices>()));
  std::optional<framework::App> app_;
};

std::string refused(std::string_view message) {
  return R"({"type":"result","id":"c1","ok":false,"value":{},"error":")" + std::string(message) +
         R"(","kind":"denied"})";
}

std::string not_yet(std::string_view op) {
  return refused("This computer's app does not do " + std::string(op) + " yet. Update Tellune.");
}

struct RouteCase {
  std::string_view op;
  std::string args;
  std::string expected;
};

constexpr std::string_view kRoutine =
    R"({"kind":"routine","grant_id":"00000000-0000-4000-8000-000000000001",)"
    R"("organization_id":"00000000-0000-4000-8000-000000000002",)"
    R"("routine_id":"00000000-0000-4000-8000-000000000003",)"
    R"("user_id":"00000000-0000-4000-8000-000000000004",)"
    R"("device_id":"00000000-0000-4000-8000-000000000005",)"
    R"("operations":{"read":true,"execute":false,"write":)";

std::string routine_args(bool write, std::string_view mode, std::string_view extra = "") {
  return R"({"root":"/work","mode":")" + std::string(mode) + R"(","work_context":)" +
         std::string(kRoutine) + (write ? "true" : "false") + "}}" + std::string(extra) + "}";
}

TEST_F(DispatchTest, RoutesAndRefusals) {
  const std::string routine_refusal =
      refused("Routine access cannot use full-computer or a different folder mode");
  const std::string no_context =
      refused("The server must supply a current local-work context; update API and workers");
  const RouteCase cases[] = {
      {"system.info", "{}",
       R"({"type":"result","id":"c1","ok":true,"value":{"platform":"linux","version":"0.2.0"}})"},
      {"system.info", R"({"ignored":[1]})",
       R"({"type":"result","id":"c1","ok":true,"value":{"platform":"linux","version":"0.2.0"}})"},
      {"system.infos", "{}", not_yet("system.infos")},
      {"system.", "{}", not_yet("system.")},
      {"shell.run.x", "{}", not_yet("shell.run.x")},
      {"SYSTEM.INFO", "{}", not_yet("SYSTEM.INFO")},
      {"", "{}", not_yet("")},
      {"routine.check", "{}", no_context},
      {"routine.checks", "{}", not_yet("routine.checks")},
      {"browser.", "{}", refused("Name this browse's window.")},
      {"browser.close", R"({"id":"never-opened"})",
       R"({"type":"result","id":"c1","ok":true,"value":{}})"},
      {"service.request", "{}", refused("Name an approved local service.")},
      {"service.", "{}", refused("Name an approved local service.")},
      {"agent.", "{}", refused("This app does not do agent..")},
      {"agent.close", R"({"id":"never-opened"})",
       R"({"type":"result","id":"c1","ok":true,"value":null})"},
      // Screen operations other than a release first need the person's consent, which an
      // application without dialogs can never get.
      {"screen.release", "{}", R"({"type":"result","id":"c1","ok":true,"value":{}})"},
      {"screen.", "{}", refused("The person did not allow you to use their screen.")},
      {"screen.capture", "{}", refused("The person did not allow you to use their screen.")},
      {"local.skills", "{}", refused("Name the skill sources to use.")},
      {"local.skill.read", "{}", refused("Name the skill sources to use.")},
      {"local.", "{}", refused("This app does not do local..")},
      {"local.other", "{}", refused("This app does not do local.other.")},
      // The folder steps: a bare "fs." prefix reaches them, then the arguments in order.
      {"fs.", "{}", refused("No root was named.")},
      {"fs.read", R"({"root":7})", refused("No root was named.")},
      {"shell.run", R"({"mode":"read_only"})", refused("No root was named.")},
      {"fs.read", R"({"root":"/work"})", refused("No mode was named.")},
      {"fs.read", R"({"root":"/work","mode":"everything"})", refused("No mode was named.")},
      {"fs.read", R"({"root":"/work","mode":null})", refused("No mode was named.")},
      {"fs.read", R"({"root":"/work","mode":"read_only"})", no_context},
      {"fs.read", R"({"root":"/work","mode":"read_only","work_context":{"kind":"team"}})",
       no_context},
      {"fs.read", R"({"root":"/work","mode":"read_only","work_context":{"kind":"interactive"}})",
       refused("/work is not a folder you allowed agents to work in.")},
      {"shell.run",
       R"({"root":"/work","mode":"full_access","work_context":{"kind":"interactive"}})",
       refused("/work is not a folder you allowed agents to work in.")},
      // A call naming a whole-computer consent passes its check first.
      {"fs.read",
       R"({"root":"/work","mode":"full_access","work_context":{"kind":"interactive"},)"
       R"("computer_grant":"g"})",
       refused("Missing conversation_id.")},
      {"shell.run",
       R"({"root":"/work","mode":"read_only","work_context":{"kind":"interactive"},)"
       R"("computer_grant":"g","conversation_id":"c"})",
       refused("Whole-computer access requires full access.")},
      // A routine works in the one mode its write permission gives it, never on the whole
      // computer, and is refused before any grant is looked up.
      {"shell.run", routine_args(false, "full_access"), routine_refusal},
      {"shell.run", routine_args(true, "full_access"), routine_refusal},
      {"fs.read", routine_args(true, "read_only"), routine_refusal},
      {"fs.write", routine_args(false, "workspace_write"), routine_refusal},
      {"fs.read", routine_args(false, "read_only", R"(,"computer_grant":null)"), routine_refusal},
      // Past the mode rule, the routine's grant is checked, starting with the link.
      {"fs.read", routine_args(false, "read_only"), refused("Connect this app to a server first")},
      {"fs.write", routine_args(true, "workspace_write"),
       refused("Connect this app to a server first")},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::string(c.args));
    EXPECT_EQ(result_of(std::string(c.op), c.args), c.expected);
  }
}

// A sender that holds the calling task inside it until the test lets it go, so that the call
// counts as running meanwhile.
class HeldSender {
 public:
  ResultSender sender() {
    return [this](DeviceFrame frame) {
      {
        std::lock_guard lock(mutex_);
        texts_.push_back(device_frame_text(frame));
      }
      arrived_.release();
      release_.acquire();
      return true;
    };
  }
  void wait_arrival() { arrived_.acquire(); }
  void let_go() { release_.release(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::counting_semaphore<8> arrived_{0};
  std::counting_semaphore<8> release_{0};
};

TEST_F(DispatchTest, TooltipIsBusyFromTheFirstCallToTheEndOfTheLast) {
  const framework::TrayIcon tray = make_tray();
  HeldSender held;
  auto first = asio::co_spawn(runtime_->executor(),
                              run_device_call(*app_, "a", "system.info", {}, held.sender()),
                              asio::use_future);
  held.wait_arrival();
  EXPECT_EQ(tray.tooltip(), app::kBusyTooltip);
  auto second = asio::co_spawn(runtime_->executor(),
                               run_device_call(*app_, "b", "system.info", {}, held.sender()),
                               asio::use_future);
  held.wait_arrival();
  // Either call may be the one let go first; the other still holds the tooltip busy.
  held.let_go();
  while (first.wait_for(1ms) != std::future_status::ready &&
         second.wait_for(1ms) != std::future_status::ready) {
  }
  EXPECT_EQ(tray.tooltip(), app::kBusyTooltip);
  held.let_go();
  first.get();
  second.get();
  EXPECT_EQ(tray.tooltip(), app::kIdleTooltip);
}

TEST_F(DispatchTest, CallsRunWithoutATray) {
  EXPECT_EQ(
      result_of("system.info"),
      R"({"type":"result","id":"c1","ok":true,"value":{"platform":"linux","version":"0.2.0"}})");
}

// A task that waits until it is aborted, telling when it started and when it stopped.
struct Waiting {
  std::promise<void> started;
  std::promise<void> stopped;
  bool went_past_its_wait = false;
};

asio::awaitable<void> wait_long(Waiting& waiting) {
  struct OnExit {
    Waiting& waiting;
    ~OnExit() { waiting.stopped.set_value(); }
  } on_exit{waiting};
  waiting.started.set_value();
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  waiting.went_past_its_wait = true;
}

// The table's cases run with its tasks on a strand of the shared threads and on the link's own
// one-thread executor.
class RunningCallsTest : public DispatchTest, public ::testing::WithParamInterface<bool> {
 protected:
  RunningCalls table() {
    if (GetParam())
      return RunningCalls(RunningCalls::OneThread{runtime_->link_executor()});
    return RunningCalls(runtime_->executor());
  }

  // Cancels `id` and waits until its task has stopped; false when the table had no entry.
  bool cancel_and_wait(RunningCalls& calls, const std::string& id) {
    const std::shared_ptr<async::StopSignal> ended = calls.cancel(id);
    if (!ended)
      return false;
    async::run(*runtime_, ended->wait());
    return true;
  }
};

INSTANTIATE_TEST_SUITE_P(Executors, RunningCallsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneThread" : "Strand";
                         });

TEST_P(RunningCallsTest, ACallWhoseIdIsRunningIsRefusedAndTheFirstRunsOn) {
  Waiting first;
  SentFrames refusals;
  RunningCalls calls = table();
  ASSERT_TRUE(calls.start("c1", wait_long(first)));
  first.started.get_future().wait();
  start_device_call(calls, *app_, CallFrame{"c1", "fs.read", {}}, refusals.sender());
  EXPECT_EQ(refusals.texts(),
            std::vector<std::string>{refused("A call with this id is already running.")});
  EXPECT_TRUE(cancel_and_wait(calls, "c1"));
  EXPECT_FALSE(first.went_past_its_wait);
}

TEST_P(RunningCallsTest, CancelStopsTheTaskAtItsWaitAndReturnsOnceItStopped) {
  Waiting waiting;
  RunningCalls calls = table();
  ASSERT_TRUE(calls.start("c1", wait_long(waiting)));
  waiting.started.get_future().wait();
  auto stopped = waiting.stopped.get_future();
  EXPECT_TRUE(cancel_and_wait(calls, "c1"));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(waiting.went_past_its_wait);
  // The id is free again, and a cancel for an unknown id finds nothing.
  EXPECT_FALSE(cancel_and_wait(calls, "c1"));
  EXPECT_FALSE(cancel_and_wait(calls, "never"));
}

TEST_P(RunningCallsTest, ARunningIdIsNotReplacedAndAFinishedOneIsReused) {
  Waiting first;
  Waiting other;
  RunningCalls calls = table();
  ASSERT_TRUE(calls.start("c1", wait_long(first)));
  EXPECT_FALSE(calls.start("c1", wait_long(other)));
  first.started.get_future().wait();
  auto first_stopped = first.stopped.get_future();
  EXPECT_TRUE(cancel_and_wait(calls, "c1"));
  EXPECT_EQ(first_stopped.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(other.started.get_future().wait_for(0s), std::future_status::timeout);

  SentFrames sent;
  start_device_call(calls, *app_, CallFrame{"c2", "system.info", {}}, sent.sender());
  ASSERT_TRUE(testing::wait_until([&] { return !sent.texts().empty(); }));
  start_device_call(calls, *app_, CallFrame{"c2", "system.info", {}}, sent.sender());
  ASSERT_TRUE(testing::wait_until([&] { return sent.texts().size() >= 2; }));
  EXPECT_EQ(sent.texts()[0], sent.texts()[1]);
  EXPECT_NE(sent.texts()[1].find(R"("ok":true)"), std::string::npos);
}

// A task that ignores cancellation, as an operation without cancellation support does, and
// runs until it is let go.
asio::awaitable<void> ignoring_cancellation(std::promise<void>& started,
                                            async::StopSignal& let_go) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  started.set_value();
  co_await let_go.wait();
}

TEST_P(RunningCallsTest, ACancelReturnsAtOnceThoughItsTaskIgnoresItAndLaterCallsAreAnswered) {
  std::promise<void> started;
  async::StopSignal let_go;
  RunningCalls calls = table();
  ASSERT_TRUE(calls.start("slow", ignoring_cancellation(started, let_go)));
  started.get_future().wait();
  const std::shared_ptr<async::StopSignal> ended = calls.cancel("slow");
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->is_stopped());

  // While it is still stopping its id stays taken, and a call of another id runs and answers.
  SentFrames sent;
  start_device_call(calls, *app_, CallFrame{"slow", "system.info", {}}, sent.sender());
  start_device_call(calls, *app_, CallFrame{"next", "system.info", {}}, sent.sender());
  ASSERT_TRUE(testing::wait_until([&] { return sent.texts().size() == 2; }, 10s));
  EXPECT_EQ(sent.texts()[0],
            R"({"type":"result","id":"slow","ok":false,"value":{},)"
            R"("error":"A call with this id is already running.","kind":"denied"})");
  EXPECT_NE(sent.texts()[1].find(R"("id":"next","ok":true)"), std::string::npos) << sent.texts()[1];

  let_go.stop();
  async::run(*runtime_, ended->wait());
  EXPECT_FALSE(calls.cancel("slow"));
}

TEST_P(RunningCallsTest, DroppingTheTableAbortsEveryTaskWithoutWaiting) {
  Waiting a;
  Waiting b;
  auto a_stopped = a.stopped.get_future();
  auto b_stopped = b.stopped.get_future();
  {
    RunningCalls calls = table();
    ASSERT_TRUE(calls.start("a", wait_long(a)));
    ASSERT_TRUE(calls.start("b", wait_long(b)));
    a.started.get_future().wait();
    b.started.get_future().wait();
  }
  EXPECT_EQ(a_stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b_stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(a.went_past_its_wait);
  EXPECT_FALSE(b.went_past_its_wait);
}

}  // namespace
}  // namespace tellune::device
