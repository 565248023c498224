// The dispatcher and the console grant as real pages see them: fake-morvik's console pages in
// WebKitGTK windows under a private Xvfb display call commands through the bridge and report
// what they got back.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_grant.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/app_assembly.hpp"
#include "src/shell/capabilities.hpp"
#include "src/shell/dispatcher.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::shell {
namespace {
namespace json = boost::json;

// "invoke=NAME&args=JSON" for a console page's query.
std::string call_query(const std::string& name, const std::string& args = "{}") {
  std::string query = "invoke=" + name + "&args=";
  for (unsigned char c : args) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.';
    query +=
        plain ? std::string(1, static_cast<char>(c)) : std::string{'%', kHex[c >> 4], kHex[c & 15]};
  }
  return query;
}

class ConsolePages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // WebKitGTK as root under Xvfb: no user namespaces for its sandbox, no GPU to composite.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    testing::ensure_gtk();
  }

  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("XDG_CACHE_HOME", (home_ / "cache").string());
    server_.emplace(home_ / "fake");

    auto backend = framework::gtk::GtkBackend::create({});
    ASSERT_TRUE(backend) << backend.error().message;
    auto capabilities = app_capabilities();
    ASSERT_TRUE(capabilities) << capabilities.error().message;
    auto app = framework::App::create(
        std::move(*backend), framework::AppConfig{.capabilities = std::move(*capabilities)});
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(*app);
    runtime_ = std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2});
    app_->manage(app::AsyncRuntime{runtime_});
    app_->manage(settings::SettingsStore(home_ / "config"));
    manage_subsystem_states(*app_);
    app_->set_command_handler(invoke_handler(*app_));
  }

  void TearDown() override {
    for (const framework::Window& window : app_->windows())
      (void)window.destroy();
    app::release_application(app_, runtime_);
  }

  // The server's own address: "http://127.0.0.1:P/".
  std::string server_a() const { return server_->url(); }
  // The same server under another origin.
  std::string server_b() const {
    return "http://localhost:" + std::to_string(server_->port()) + "/";
  }

  framework::Window open(const std::string& label, const std::string& url) {
    framework::WindowOptions options;
    options.title = label;
    options.inner_size = framework::LogicalSize{640, 480};
    options.position = framework::LogicalPosition{0, 0};
    options.webview.label = label;
    options.webview.url = url;
    auto window = app_->create_window(std::move(options));
    EXPECT_TRUE(window) << window.error().message;
    return *window;
  }

  // The outcome the page at `page` (its path) reported for `command`, running the event loop
  // until it comes.
  json::object outcome(const std::string& page, const std::string& command) {
    const testing::JournalFilters filters = {
        {"kind", "report"}, {"report.page", page}, {"report.command", command}};
    std::optional<json::object> found;
    auto next_check = std::chrono::steady_clock::now();
    testing::run_main_loop_until(
        [&] {
          if (std::chrono::steady_clock::now() < next_check)
            return false;
          next_check += std::chrono::milliseconds(100);
          const auto records = server_->journal(filters);
          if (!records.empty())
            found = records.front().at("report").as_object();
          return found.has_value();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(found) << page << " reported nothing for " << command;
    return found.value_or(json::object{});
  }

  static json::value refused(const std::string& command) {
    return json::value("Command " + command + " not allowed by ACL");
  }

  testing::TempDir home_;
  testing::EnvOverride env_;
  std::optional<testing::FakeMorvik> server_;
  std::optional<framework::App> app_;
  std::shared_ptr<async::Runtime> runtime_;
};

TEST_F(ConsolePages, EachConsoleWindowCallsItsCommandsWithTheReadersTexts) {
  ASSERT_TRUE(app::grant_console(*app_, server_a() + "dashboard"));
  open("main", server_a() + "dashboard?" + call_query("local_services") + "&" +
                   call_query("set_badge", R"({"count":3.5})") + "&" + call_query("server_url"));
  open("blobby", server_a() + "desktop/blobby?" +
                     call_query("save_blobby_position", R"({"x":10,"y":20.5})") + "&" +
                     call_query("local_services"));
  open("quick-ask", server_a() + "desktop/quick-ask?" + call_query("hide_quick_ask") + "&" +
                        call_query("resize_blobby", R"({"size":1})"));

  const json::object services = outcome("/dashboard", "local_services");
  EXPECT_EQ(services.at("ok"), true);
  EXPECT_EQ(services.at("value"), json::array());
  const json::object badge = outcome("/dashboard", "set_badge");
  EXPECT_EQ(badge.at("error"),
            "invalid args `count` for command `set_badge`: invalid type: number `3.5`, expected "
            "an integer from 0 to 4294967295");
  EXPECT_EQ(badge.at("error_type"), "string");
  EXPECT_EQ(outcome("/dashboard", "server_url").at("error"), refused("server_url"));

  const json::object position = outcome("/desktop/blobby", "save_blobby_position");
  EXPECT_EQ(position.at("ok"), true);
  EXPECT_EQ(outcome("/desktop/blobby", "local_services").at("error"), refused("local_services"));
  const auto saved = app::settings_of(*app_).load_settings().settings.blobby.position;
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->x, 10.0);
  EXPECT_EQ(saved->y, 20.5);

  EXPECT_EQ(outcome("/desktop/quick-ask", "hide_quick_ask").at("ok"), true);
  EXPECT_EQ(outcome("/desktop/quick-ask", "resize_blobby").at("error"), refused("resize_blobby"));
}

TEST_F(ConsolePages, PagesOutsideTheGrantedOriginAndWebViewAreRefused) {
  ASSERT_TRUE(app::grant_console(*app_, server_a()));
  const framework::Window main =
      open("main", server_a() + "dashboard?" + call_query("local_services"));
  EXPECT_EQ(outcome("/dashboard", "local_services").at("ok"), true);

  // A native tab inside the console window shows a page of the same server.
  framework::WebviewOptions tab;
  tab.label = "tab";
  tab.url = server_a() + "chat?" + call_query("local_services");
  tab.bounds = framework::LogicalBounds{{0, 0}, {320, 240}};
  ASSERT_TRUE(main.add_child_webview(std::move(tab)));
  EXPECT_EQ(outcome("/chat", "local_services").at("error"), refused("local_services"));

  // The same server under another origin.
  ASSERT_TRUE(main.webview().navigate(server_b() + "inbox?" + call_query("local_services")));
  EXPECT_EQ(outcome("/inbox", "local_services").at("error"), refused("local_services"));

  // Once that origin is the server, the former one has no commands left.
  ASSERT_TRUE(app::grant_console(*app_, server_b()));
  ASSERT_TRUE(main.webview().navigate(server_a() + "runs?" + call_query("local_services")));
  EXPECT_EQ(outcome("/runs", "local_services").at("error"), refused("local_services"));
  ASSERT_TRUE(
      main.webview().navigate(server_b() + "settings/profile?" + call_query("local_services")));
  EXPECT_EQ(outcome("/settings/profile", "local_services").at("ok"), true);
}

}  // namespace
}  // namespace tellune::shell
