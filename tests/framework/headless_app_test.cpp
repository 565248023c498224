// The framework on the headless backend: the same bridge checks, windows, web views, events
// and scripts that the GTK backend serves, driven by a test that acts as the page.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "base/async/blocking_call.hpp"
#include "framework/app.hpp"
#include "framework/app_pages.hpp"
#include "framework/headless/headless_backend.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::framework {
namespace {
namespace json = boost::json;
using headless::HeadlessBackend;

constexpr const char* kConsole = "https://console.test/dashboard";

class HeadlessApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<HeadlessBackend>();
    backend_ = owned.get();
    AppConfig config;
    config.capabilities = {
        Capability{"console",
                   {"main"},
                   {},
                   {"https://console.test/*"},
                   {"allow-greet", "allow-slow", "allow-fails", "core:event:allow-listen"}},
        Capability{"local", {"main"}, {}, {}, {"allow-greet"}},
    };
    auto app = App::create(std::move(owned), std::move(config));
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(*app);
    app_->set_command_handler(CommandHandler{
        .knows = [](std::string_view name) { return kKnown.contains(std::string(name)); },
        .handle = [this](Invoke& invoke) { return handle(invoke); },
    });
  }

  bool handle(Invoke& invoke) {
    if (invoke.name == "greet") {
      invoke.reply.resolve(json::value("hello " + std::string(invoke.args.at("name").as_string()) +
                                       " from " + invoke.caller.label()));
      return true;
    }
    if (invoke.name == "fails") {
      invoke.reply.reject("Cannot do that.");
      return true;
    }
    if (invoke.name == "slow") {
      boost::asio::post(pool_, [this, call = std::move(invoke)]() mutable {
        task_thread_ = std::this_thread::get_id();
        call.reply.resolve(call.args.at("n").as_int64() * 2);
      });
      return true;
    }
    return false;  // "secret" is known to the ACL answer but has no body here
  }

  Window main_window(const std::string& url = kConsole) {
    WindowOptions options;
    options.webview.label = "main";
    options.webview.url = url;
    auto window = app_->create_window(std::move(options));
    EXPECT_TRUE(window) << window.error().message;
    return *window;
  }

  static inline const std::set<std::string> kKnown = {"greet", "slow", "fails", "secret"};
  boost::asio::thread_pool pool_{2};
  HeadlessBackend* backend_ = nullptr;
  std::optional<App> app_;
  std::atomic<std::thread::id> task_thread_;
};

TEST_F(HeadlessApp, GrantedCommandsAnswerAndOthersAreRefused) {
  main_window();
  auto greeted = backend_->invoke("main", "greet", json::parse(R"({"name":"Ana"})"));
  ASSERT_TRUE(greeted) << greeted.error().message;
  EXPECT_EQ(*greeted, json::value("hello Ana from main"));

  auto failed = backend_->invoke("main", "fails", json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Cannot do that.");

  const std::pair<const char*, const char*> refusals[] = {
      {"secret", "Command secret not allowed by ACL"},
      {"Greet", "Command Greet not found"},
      {"stop_conversation", "Command stop_conversation not found"},
  };
  for (const auto& [name, text] : refusals) {
    auto refused = backend_->invoke("main", name, json::object());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, text);
  }
}

TEST_F(HeadlessApp, AGrantedNameWithoutABodyIsNotFound) {
  app_->permissions().add(
      Capability{"more", {"main"}, {}, {"https://console.test/*"}, {"allow-secret"}});
  main_window();
  auto answer = backend_->invoke("main", "secret", json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Command secret not found");
}

TEST_F(HeadlessApp, APageOfAnotherOriginLosesTheCommands) {
  main_window();
  ASSERT_TRUE(backend_->invoke("main", "greet", json::parse(R"({"name":"a"})")));
  ASSERT_TRUE(backend_->load("main", "https://elsewhere.test/page"));
  auto refused = backend_->invoke("main", "greet", json::parse(R"({"name":"a"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command greet not allowed by ACL");
  // The application's own pages keep the commands their set grants.
  ASSERT_TRUE(backend_->load("main", app_page_url("start.html")));
  EXPECT_TRUE(backend_->invoke("main", "greet", json::parse(R"({"name":"a"})")));
}

TEST_F(HeadlessApp, RuntimeGrantsForAnOriginCanBeAddedAndRemoved) {
  main_window("https://second.test/");
  EXPECT_FALSE(backend_->invoke("main", "greet", json::parse(R"({"name":"a"})")));
  ASSERT_TRUE(app_->permissions().add(Capability{"console-main-https://second.test/*",
                                                 {"main"},
                                                 {},
                                                 {"https://second.test/*"},
                                                 {"allow-greet"}}));
  EXPECT_TRUE(backend_->invoke("main", "greet", json::parse(R"({"name":"a"})")));
  EXPECT_TRUE(app_->permissions().remove("console-main-https://second.test/*"));
  EXPECT_FALSE(backend_->invoke("main", "greet", json::parse(R"({"name":"a"})")));
}

TEST_F(HeadlessApp, AsynchronousCommandsRunOnTheRuntimeAndReplyLater) {
  main_window();
  auto doubled = backend_->invoke("main", "slow", json::parse(R"({"n":21})"));
  ASSERT_TRUE(doubled) << doubled.error().message;
  EXPECT_EQ(*doubled, json::value(42));
  EXPECT_NE(task_thread_.load(), std::this_thread::get_id());
}

TEST_F(HeadlessApp, AReplyThatIsDroppedRejectsTheCall) {
  app_->set_command_handler(CommandHandler{.knows = [](std::string_view) { return true; },
                                           .handle =
                                               [](Invoke& invoke) {
                                                 Invoke taken = std::move(invoke);
                                                 return true;
                                               }});
  main_window();
  auto answer = backend_->invoke("main", "greet", json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Command greet ended without a reply");
}

TEST_F(HeadlessApp, EventsReachOnlyPagesAllowedToListen) {
  main_window();
  WindowOptions quick;
  quick.webview.label = "quick-ask";
  quick.webview.url = kConsole;
  ASSERT_TRUE(app_->create_window(quick));

  app_->emit_to("main", "desktop:blobby", json::parse(R"({"size":1.5})"));
  app_->emit_all("device-status", json::parse(R"({"linked":true})"));
  const auto events = backend_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].event, "desktop:blobby");
  EXPECT_EQ(events[0].payload, json::parse(R"({"size":1.5})"));
  EXPECT_EQ(events[1].event, "device-status");
  EXPECT_EQ(events[1].label, "main");  // "quick-ask" holds no listen permission
}

TEST_F(HeadlessApp, WindowsAreRecordedFoundAndClosed) {
  WindowOptions options;
  options.title = "Tellune";
  options.inner_size = LogicalSize{1280, 800};
  options.min_inner_size = LogicalSize{900, 600};
  options.decorations = false;
  options.theme = Theme::kDark;
  options.background = Rgba{30, 31, 33, 255};
  options.effect = BackdropEffect{BackdropKind::kAcrylic, 16};
  options.webview.label = "main";
  options.webview.url = kConsole;
  options.webview.init_scripts = {"window.x = 1;"};
  options.webview.isolated_scripts = {"window.y = 2;"};
  auto window = app_->create_window(options);
  ASSERT_TRUE(window);
  const auto record = backend_->window("main");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "Tellune");
  EXPECT_EQ(record->size, (LogicalSize{1280, 800}));
  EXPECT_FALSE(record->options.decorations);
  EXPECT_EQ(record->effect, (BackdropEffect{BackdropKind::kAcrylic, 16}));
  EXPECT_EQ(window->theme().value(), Theme::kDark);
  EXPECT_EQ(backend_->webview("main")->init_scripts, options.webview.init_scripts);
  EXPECT_EQ(backend_->webview("main")->isolated_scripts, options.webview.isolated_scripts);
  EXPECT_EQ(window->webview().url().value(), kConsole);

  auto twin = app_->create_window(options);
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().message, "A window or web view labelled main already exists.");

  int destroyed = 0;
  bool keep_open = true;
  window->on_event([&](const WindowEvent& event) {
    if (const auto* close = std::get_if<CloseRequested>(&event); close && keep_open)
      close->prevent();
    destroyed += std::holds_alternative<Destroyed>(event);
  });
  ASSERT_TRUE(window->close());
  EXPECT_TRUE(app_->window("main"));
  keep_open = false;
  ASSERT_TRUE(window->close());
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(app_->window("main"));
  EXPECT_FALSE(app_->webview("main"));
  auto late = window->set_title("x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The window main is closed.");
  // The label is free again.
  EXPECT_TRUE(app_->create_window(options));
}

TEST_F(HeadlessApp, ChildWebviewsSitAtTheirBoundsWithTheirOwnPermissions) {
  Window window = main_window();
  WebviewOptions tab;
  tab.label = "native-browser-1";
  tab.url = "https://site.test/";
  tab.data_dir = "/tmp/tab-data";
  tab.bounds = LogicalBounds{{0, 80}, {1000, 650}};
  auto child = window.add_child_webview(tab);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->is_window_webview());
  EXPECT_EQ(child->window_label(), "main");
  EXPECT_EQ(backend_->webview("native-browser-1")->bounds, tab.bounds);
  EXPECT_EQ(backend_->webview("native-browser-1")->data_dir, tab.data_dir);
  ASSERT_TRUE(child->set_bounds(LogicalBounds{{10, 20}, {300, 200}}));
  EXPECT_EQ(child->bounds().value(), (LogicalBounds{{10, 20}, {300, 200}}));
  ASSERT_TRUE(child->hide());
  EXPECT_FALSE(backend_->webview("native-browser-1")->visible);
  ASSERT_TRUE(app_->webview("native-browser-1"));

  // The console's permissions do not reach a tab that shows the console's origin.
  ASSERT_TRUE(backend_->load("native-browser-1", kConsole));
  auto refused = backend_->invoke("native-browser-1", "greet", json::parse(R"({"name":"a"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command greet not allowed by ACL");

  ASSERT_TRUE(child->close());
  EXPECT_FALSE(app_->webview("native-browser-1"));
  EXPECT_TRUE(app_->window("main"));
}

// A page of anyone's, in a web view whose own scripts get no bridge: only the application's
// isolated world calls commands, and the person's input is told apart from the page's.
TEST_F(HeadlessApp, AWebviewWithoutAPageBridgeTakesCommandsFromTheIsolatedWorldOnly) {
  Window window = main_window();
  ASSERT_TRUE(app_->permissions().add(
      Capability{"tab", {}, {"tab"}, {"https://site.test/*"}, {"allow-greet"}}));
  int inputs = 0;
  WebviewOptions tab;
  tab.label = "tab";
  tab.url = "https://site.test/";
  tab.page_bridge = false;
  tab.on_person_input = [&](const Webview& webview) {
    EXPECT_EQ(webview.label(), "tab");
    ++inputs;
  };
  ASSERT_TRUE(window.add_child_webview(tab));
  ASSERT_TRUE(backend_->load("tab", "https://site.test/"));

  const json::value args = json::parse(R"({"name":"a"})");
  auto refused = backend_->invoke("tab", "greet", args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This page has no bridge.");
  auto greeted =
      backend_->invoke("tab", "greet", args, std::chrono::seconds(10), ScriptWorld::kIsolated);
  ASSERT_TRUE(greeted) << greeted.error().message;
  EXPECT_EQ(*greeted, json::value("hello a from tab"));
  // The console keeps its bridge in both worlds.
  EXPECT_TRUE(backend_->invoke("main", "greet", args));
  EXPECT_TRUE(
      backend_->invoke("main", "greet", args, std::chrono::seconds(10), ScriptWorld::kIsolated));

  backend_->person_input("tab");
  backend_->person_input("main");
  EXPECT_EQ(inputs, 1);
}

TEST_F(HeadlessApp, EvaluateAnswersJsonOrTimesOut) {
  Window window = main_window();
  backend_->set_eval_responder(
      [](const std::string&, const std::string& script) -> std::optional<Result<std::string>> {
        if (script == "never()")
          return std::nullopt;
        if (script == "throw 1")
          return fail("The script failed: 1");
        return std::string(R"({"answer":42})");
      });
  std::optional<Result<std::string>> answer;
  window.webview().evaluate("({answer: 42})", std::chrono::seconds(5),
                            [&](Result<std::string> r) { answer = std::move(r); });
  ASSERT_TRUE(backend_->pump_until([&] { return answer.has_value(); }, testing::kWaitCeiling));
  ASSERT_TRUE(*answer);
  EXPECT_EQ(json::parse(**answer), json::parse(R"({"answer":42})"));

  answer.reset();
  EXPECT_EQ(backend_->evals().back().world, ScriptWorld::kPage);
  window.webview().evaluate(
      "never()", std::chrono::milliseconds(50),
      [&](Result<std::string> r) { answer = std::move(r); }, ScriptWorld::kIsolated);
  ASSERT_TRUE(backend_->pump_until([&] { return answer.has_value(); }, testing::kWaitCeiling));
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message, "The page did not answer the script in time.");
  EXPECT_EQ(backend_->evals().back().script, "never()");
  EXPECT_EQ(backend_->evals().back().world, ScriptWorld::kIsolated);
}

TEST_F(HeadlessApp, PageHandlersSeeLoadsNavigationsAndNewWindows) {
  std::vector<std::pair<std::string, PageLoadPhase>> loads;
  std::vector<std::string> opened;
  WindowOptions options;
  options.webview.label = "main";
  options.webview.url = kConsole;
  options.webview.on_page_load = [&](const Webview& w, const std::string& url, PageLoadPhase p) {
    EXPECT_EQ(w.label(), "main");
    loads.emplace_back(url, p);
  };
  options.webview.on_navigation = [](const Webview&, const std::string& url) {
    return !url.starts_with("https://blocked.test");
  };
  options.webview.on_new_window = [&](const Webview&, const std::string& url) {
    opened.push_back(url);
  };
  ASSERT_TRUE(app_->create_window(options));
  // The first page's load is reported from the event loop.
  backend_->pump();
  EXPECT_FALSE(backend_->load("main", "https://blocked.test/x"));
  EXPECT_EQ(backend_->webview("main")->url, kConsole);
  backend_->open_new_window("main", "https://popup.test/");
  EXPECT_EQ(opened, std::vector<std::string>{"https://popup.test/"});
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0], std::pair(std::string(kConsole), PageLoadPhase::kStarted));
  EXPECT_EQ(loads[1].second, PageLoadPhase::kFinished);
  EXPECT_FALSE(backend_->navigations().back().allowed);
}

TEST_F(HeadlessApp, RunOnMainFromAnotherThreadAndExitWithACode) {
  std::thread::id ran_on;
  std::thread worker([&] {
    app_->run_on_main([&] {
      ran_on = std::this_thread::get_id();
      app_->exit(3);
    });
  });
  const auto main_id = std::this_thread::get_id();
  EXPECT_EQ(app_->run(), 3);
  worker.join();
  EXPECT_EQ(ran_on, main_id);
}

TEST_F(HeadlessApp, WorkOfTheEventLoopMayNotWaitAndTasksMay) {
  std::optional<bool> in_command;
  std::optional<bool> in_task;
  std::optional<bool> in_loop;
  app_->set_command_handler(CommandHandler{
      .knows = [](std::string_view) { return true; },
      .handle =
          [&](Invoke& invoke) {
            if (invoke.name == "slow") {
              boost::asio::post(pool_, [&, call = std::move(invoke)]() mutable {
                in_task = async::blocking_allowed();
                call.reply.resolve(nullptr);
                // Handed back to the loop once the task has run, which then ends.
                app_->run_on_main([&] {
                  in_loop = async::blocking_allowed();
                  app_->exit(0);
                });
              });
              return true;
            }
            in_command = async::blocking_allowed();
            invoke.reply.resolve(nullptr);
            return true;
          },
  });
  main_window();
  ASSERT_TRUE(backend_->invoke("main", "greet", json::object()));
  ASSERT_TRUE(backend_->invoke("main", "slow", json::object()));
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(in_command, false);
  EXPECT_EQ(in_task, true);
  EXPECT_EQ(in_loop, false);
  // The test itself, outside the loop, may wait.
  EXPECT_TRUE(async::blocking_allowed());
}

TEST_F(HeadlessApp, FoldersFollowTheXdgVariables) {
  const std::string config = ::testing::TempDir() + "cfg";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(app_->config_dir().value(), std::filesystem::path(config) / "com.brisca.tellune");
  EXPECT_EQ(app_->data_dir().value(),
            std::filesystem::path("/home/someone/.local/share/com.brisca.tellune"));
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  auto missing = app_->data_dir();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Cannot resolve the data folder: HOME is not set.");
}

}  // namespace
}  // namespace tellune::framework
