#pragma once

// The application's IPC side on the headless backend, as start-up builds it: its permission
// sets, async runtime, settings store in a private folder, the Granted state and the
// dispatcher. Tests act as pages of its windows and child web views.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "framework/app.hpp"
#include "framework/app_pages.hpp"
#include "framework/headless/headless_backend.hpp"
#include "src/app/app_services.hpp"
#include "src/app/console_grant.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/app_assembly.hpp"
#include "src/shell/capabilities.hpp"
#include "src/shell/dispatcher.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::shell {

class HeadlessShell : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<framework::headless::HeadlessBackend>();
    backend_ = backend.get();
    auto capabilities = app_capabilities();
    ASSERT_TRUE(capabilities) << capabilities.error().message;
    auto app = framework::App::create(
        std::move(backend), framework::AppConfig{.capabilities = std::move(*capabilities)});
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(*app);
    // One worker, so that a test can hold the runtime busy.
    runtime_ = std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 1});
    app_->manage(app::AsyncRuntime{runtime_});
    app_->manage(settings::SettingsStore(home_ / "config"));
    manage_subsystem_states(*app_);
    app_->set_command_handler(invoke_handler(*app_));
  }

  void TearDown() override {
    if (app_)
      app::release_application(app_, runtime_);
  }

  framework::Window open(const std::string& label, const std::string& url) {
    framework::WindowOptions options;
    options.webview.label = label;
    options.webview.url = url;
    auto window = app_->create_window(std::move(options));
    EXPECT_TRUE(window) << window.error().message;
    return *window;
  }

  framework::Webview open_child(const framework::Window& window, const std::string& label,
                                const std::string& url) {
    framework::WebviewOptions options;
    options.label = label;
    options.url = url;
    auto child = window.add_child_webview(std::move(options));
    EXPECT_TRUE(child) << child.error().message;
    return *child;
  }

  Result<boost::json::value> invoke(const std::string& label, const std::string& name,
                                    const boost::json::value& args = boost::json::object()) {
    return backend_->invoke(label, name, args);
  }

  static std::string local_page() { return framework::app_page_url("index.html"); }

  testing::TempDir home_;
  framework::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<framework::App> app_;
  std::shared_ptr<async::Runtime> runtime_;
};

}  // namespace tellune::shell
