#pragma once

// The real assembly and setup sequence on the headless backend, in a private home with its
// own XDG and program-data folders: the menus and tray as headless records a test chooses
// from, the dialogs answered from a script, the device link's secrets in memory.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "framework/headless/headless_menu.hpp"
#include "platform/credential_store.hpp"
#include "src/shell/app_assembly.hpp"
#include "src/shell/app_context.hpp"
#include "src/shell/setup.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::shell {

class StartedShell : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("XDG_RUNTIME_DIR", (home_ / "run").string());
    env_.set("TELLUNE_TEST_PROGRAM_DATA_DIR", (home_ / "program-data").string());
    env_.unset("TELLUNE_TEST_DEFAULT_SERVER");
    // No display: the headless application needs none.
    env_.unset("DISPLAY");
  }

  void TearDown() override {
    if (!app_)
      return;
    // Windows hold their handlers, which hold the application.
    for (const framework::Window& window : app_->windows())
      (void)window.destroy();
    const framework::WeakApp weak = app_->weak();
    app_.reset();
    EXPECT_TRUE(testing::wait_until([&] { return !weak.lock() && runtime_.use_count() == 1; }))
        << "the application outlived its test";
    runtime_.reset();
  }

  std::filesystem::path config_dir() const { return home_ / "config/com.brisca.tellune"; }
  std::filesystem::path settings_file() const { return config_dir() / "server.json"; }
  void write_settings(const boost::json::object& settings) const {
    home_.write("config/com.brisca.tellune/server.json", boost::json::serialize(settings));
  }
  boost::json::object saved() const {
    return boost::json::parse(testing::read_file(settings_file())).as_object();
  }

  void assemble_app(std::optional<framework::Monitor> monitor = std::nullopt) {
    auto backend = std::make_unique<framework::headless::HeadlessBackend>();
    backend_ = backend.get();
    backend_->set_primary_monitor(monitor);
    auto context = build_context();
    ASSERT_TRUE(context) << context.error().message;
    runtime_ = std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 1});
    auto app = assemble(std::move(backend), {.config = std::move(context->config),
                                             .runtime = runtime_,
                                             .credentials = credentials_,
                                             .dialogs = dialogs_,
                                             .menu_choices = choices_,
                                             .tray_backend = menus_,
                                             .popup_backend = menus_});
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(*app);
  }

  void start(std::vector<std::string> args = {},
             std::optional<framework::Monitor> monitor = std::nullopt) {
    assemble_app(monitor);
    auto set_up = setup_shell(*app_, args);
    ASSERT_TRUE(set_up) << set_up.error().message;
    // What the event loop does next: the console's first page loads.
    backend_->pump();
  }

  // The start page's own call, through the bridge and the permission sets.
  boost::json::value page_notice() {
    auto notice = backend_->invoke("main", "startup_notice", boost::json::object());
    EXPECT_TRUE(notice) << notice.error().message;
    return notice ? *notice : boost::json::value();
  }

  testing::TempDir home_;
  testing::EnvOverride env_;
  // Where the shell keeps its secrets; a test may give the system's store before it starts.
  std::shared_ptr<platform::CredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<async::Runtime> runtime_;
  framework::headless::HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_ =
      std::make_shared<framework::HeadlessDialogs>();
  std::shared_ptr<framework::MenuChoices> choices_ = std::make_shared<framework::MenuChoices>();
  std::shared_ptr<framework::HeadlessMenus> menus_ =
      std::make_shared<framework::HeadlessMenus>(choices_);
  std::optional<framework::App> app_;
};

// The same on the console of a fake-morvik server saved in the settings.
class StartedOnServer : public StartedShell {
 protected:
  void start_on_server(boost::json::object extra = {},
                       std::optional<framework::Monitor> monitor = std::nullopt) {
    boost::json::object settings = {{"server_url", server_.url()}, {"deployment", "server"}};
    for (auto& [key, value] : extra)
      settings[key] = value;
    write_settings(settings);
    start({}, monitor);
  }

  testing::TempDir server_dir_;
  testing::FakeMorvik server_{server_dir_.path()};
};

}  // namespace tellune::shell
