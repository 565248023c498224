// The dispatcher inside the application on the headless backend: where commands run, what the
// handler answers before a task ends, and the handles a caller may lack.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "src/app/command_args.hpp"
#include "tests/shell/headless_shell.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::shell {
namespace {
namespace json = boost::json;

TEST(CommandTable, NamesAreUniqueAndFoundExactlyAndTheseRunAsTasks) {
  const std::set<std::string_view> tasks = {"connect",
                                            "desktop_readiness",
                                            "desktop_request_permission",
                                            "device_link",
                                            "device_status",
                                            "device_unlink",
                                            "download_docker",
                                            "local_agent_options",
                                            "local_agent_prepare",
                                            "local_agent_sign_in",
                                            "local_agent_sign_out",
                                            "local_agents",
                                            "local_allow_computer",
                                            "local_file",
                                            "local_files",
                                            "local_instances",
                                            "local_pick_folder",
                                            "local_save_service",
                                            "local_status",
                                            "native_browser_view",
                                            "notify",
                                            "open_accessibility_settings",
                                            "open_consent",
                                            "open_docker",
                                            "open_docker_download",
                                            "request_onboarding_permission",
                                            "resume_local",
                                            "routine_allow",
                                            "routine_choose_folder",
                                            "set_up_local",
                                            "update_local",
                                            "use_local"};
  // Bodies that wait on the disk or the keychain, kept off the window loop in call order.
  const std::set<std::string_view> in_order = {"finish_onboarding",
                                               "local_remove_service",
                                               "local_revoke",
                                               "local_revoke_computer",
                                               "local_skills",
                                               "pin_agent",
                                               "resize_blobby",
                                               "routine_grants",
                                               "routine_revoke",
                                               "save_blobby_position",
                                               "set_appearance",
                                               "set_blobby",
                                               "set_onboarding_language",
                                               "set_shortcut",
                                               "set_window_preferences",
                                               "unpin_agent"};
  std::set<std::string_view> seen_tasks;
  std::set<std::string_view> seen_in_order;
  std::set<std::string_view> names;
  for (const CommandRow& row : command_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(find_command(row.name), &row) << row.name;
    if (row.runs == Runs::kTask)
      seen_tasks.insert(row.name);
    if (row.runs == Runs::kInOrder)
      seen_in_order.insert(row.name);
  }
  EXPECT_EQ(seen_tasks, tasks);
  EXPECT_EQ(seen_in_order, in_order);
  EXPECT_EQ(names.size(), 74u);
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command("zzz"), nullptr);
}

class Dispatcher : public HeadlessShell {
 protected:
  // Calls `name` from the page of `label` without waiting; the reply text lands in replies_
  // on the main thread.
  bool start(const std::string& label, const std::string& name, json::value args = json::object()) {
    framework::Invoke invoke = call(label, name, std::move(args));
    return invoke_handler(*app_).handle(invoke);
  }

  // A call from the page of `label` whose reply lands in replies_.
  framework::Invoke call(const std::string& label, const std::string& name,
                         json::value args = json::object()) {
    auto caller = app_->webview(label);
    EXPECT_TRUE(caller);
    return {name, std::move(args), *caller, framework::Reply(name, [this](std::string reply) {
              // As the framework does: the page takes replies on the main thread, which also
              // wakes a test waiting there.
              app_->run_on_main([this, reply] {
                std::lock_guard lock(mutex_);
                replies_.push_back(reply);
              });
            })};
  }

  std::vector<std::string> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

  std::mutex mutex_;
  std::vector<std::string> replies_;
};

TEST_F(Dispatcher, MainThreadCommandsAnswerWhileTasksWait) {
  open("main", local_page());
  // Hold the runtime's only worker until the main-thread calls are done.
  std::promise<void> release;
  boost::asio::post(runtime_->executor(), [wait = release.get_future().share()] { wait.wait(); });

  ASSERT_TRUE(start("main", "desktop_readiness"));
  ASSERT_TRUE(start("main", "desktop_request_permission", json::parse(R"({"permission":1})")));
  EXPECT_TRUE(replies().empty()) << "a task answered before the runtime ran it";

  ASSERT_TRUE(start("main", "onboarding_permissions"));
  ASSERT_EQ(replies().size(), 1u) << "a main-thread command answers before the handler returns";
  EXPECT_EQ(json::parse(replies()[0]).at("ok"), true);
  EXPECT_EQ(invoke("main", "server_url"), json::value(nullptr));

  release.set_value();
  ASSERT_TRUE(backend_->pump_until([&] { return replies().size() == 3; }, testing::kWaitCeiling));
  const std::vector<std::string> all = replies();
  const std::set<std::string> later(all.begin() + 1, all.end());
  EXPECT_TRUE(later.contains(
      R"({"ok":false,"error":"invalid args `permission` for command `desktop_request_permission`: invalid type: integer `1`, expected one of `screen_capture`, `accessibility`, `microphone`, `notifications`"})"))
      << all[1] << all[2];
  EXPECT_EQ(std::ranges::count_if(later,
                                  [](const std::string& reply) {
                                    return reply.starts_with(
                                        R"({"ok":true,"value":{"connection_revision":"")");
                                  }),
            1);
}

TEST_F(Dispatcher, AnExceptionFromABodyBecomesThatCallsErrorOnEitherThread) {
  open("main", local_page());
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"library exception", [] { throw std::runtime_error("the library failed"); },
       "the library failed"},
      {"failed background job", [] { throw async::JobError(async::JobError::Reason::kPanicked); },
       "A background job failed."},
      {"not an exception class", [] { throw 7; }, "The command failed unexpectedly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      replies_.clear();
    }
    framework::Invoke on_main = call("main", "throwing");
    app::run_now(
        *app_, on_main,
        [&c]() -> Result<void> {
          c.raise();
          return {};
        },
        std::tuple<>());
    app::run_as_task(
        runtime_->executor(), *app_, call("main", "throwing"),
        [raise = c.raise]() -> boost::asio::awaitable<Result<void>> {
          raise();
          co_return Result<void>();
        },
        std::tuple<>());
    ASSERT_TRUE(backend_->pump_until([&] { return replies().size() == 2; }, testing::kWaitCeiling));
    const std::string want = json::serialize(json::object{{"ok", false}, {"error", c.error}});
    EXPECT_EQ(replies()[0], want);
    EXPECT_EQ(replies()[1], want);
  }
}

TEST_F(Dispatcher, UnknownNamesAreLeftToTheFramework) {
  open("main", local_page());
  const framework::CommandHandler handler = invoke_handler(*app_);
  for (const char* name : {"Server_url", "server-url", "server_url ", "stop_conversation"}) {
    EXPECT_FALSE(handler.knows(name)) << name;
    EXPECT_FALSE(start("main", name)) << name;
  }
  EXPECT_TRUE(handler.knows("server_url"));
}

struct PageCall {
  std::string command;
  json::value args;
  std::string answer;
};

TEST_F(Dispatcher, AChildWebViewHasNoWindowButMayCallWhatTakesAnyPage) {
  const framework::Window main = open("main", local_page());
  open_child(main, "tab", local_page());
  ASSERT_TRUE(app_->permissions().add(framework::Capability{
      .identifier = "tabs",
      .windows = {},
      .webviews = {"tab"},
      .remote_urls = {},
      .permissions = {"allow-page-error", "allow-use-local", "allow-native-browser-input",
                      "allow-native-browser-view"},
  }));
  const std::vector<PageCall> calls = {
      {"page_error", json::parse(R"({"message":"x"})"), "current webview is not a WebviewWindow"},
      {"page_error", json::object(), "current webview is not a WebviewWindow"},
      {"use_local", json::object(), "current webview is not a WebviewWindow"},
      {"native_browser_input", json::object(), "This native browser is closed."},
      {"native_browser_view", json::parse(R"({"id":"t","action":"hide"})"),
       "Only the console may show a native browser tab."},
      {"server_url", json::object(), "Command server_url not allowed by ACL"},
  };
  for (const PageCall& call : calls) {
    const Result<json::value> reply = invoke("tab", call.command, call.args);
    ASSERT_FALSE(reply) << call.command << " " << *reply;
    EXPECT_EQ(reply.error().message, call.answer) << call.command;
  }
  EXPECT_EQ(invoke("main", "page_error", json::parse(R"({"message":"from main"})")),
            json::value(nullptr));
}

TEST_F(Dispatcher, AStateThatWasNeverRegisteredIsRefusedWithItsKey) {
  struct NeverRegistered {};
  open("main", local_page());
  const framework::Invoke invoke{"startup_notice", json::object(), *app_->webview("main"),
                                 framework::Reply("startup_notice", [](std::string) {})};
  const auto missing = app::state<NeverRegistered>("notice").read(*app_, invoke);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "state not managed for field `notice` on command `startup_notice`. You must call "
            "`.manage()` before using this command");
  EXPECT_TRUE(app::state<app::Granted>("granted").read(*app_, invoke));
}

}  // namespace
}  // namespace tellune::shell
