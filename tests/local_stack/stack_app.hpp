#pragma once

// A headless application with what the local server stack uses of it: its async runtime, its
// settings store, its configuration and data folders (from the XDG variables of the test) and,
// unless told otherwise, dialogs answered from a script.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_pages.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "platform/dirs.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/shell/app_assembly.hpp"

namespace tellune::local_stack {

class StackApp {
 public:
  explicit StackApp(framework::AppConfig config = {}, bool with_dialogs = true) {
    auto backend = std::make_unique<framework::headless::HeadlessBackend>();
    backend_ = backend.get();
    app_ = framework::App::create(std::move(backend), std::move(config)).value();
    app_->manage(app::AsyncRuntime{runtime_});
    app_->manage(settings::SettingsStore(platform::config_dir));
    if (with_dialogs)
      app_->manage(app::AppDialogs{dialogs_});
    shell::manage_subsystem_states(*app_);
  }
  StackApp(const StackApp&) = delete;
  StackApp& operator=(const StackApp&) = delete;
  ~StackApp() {
    windows_.clear();
    app::release_application(app_, runtime_);
  }

  const framework::App& app() const { return *app_; }
  // What the application did that a page would see: the events it sent, among others.
  framework::headless::HeadlessBackend& backend() const { return *backend_; }
  framework::HeadlessDialogs& dialogs() const { return *dialogs_; }

  // Opens a window labelled `label` (on a page of the application), so that the events sent to
  // it are delivered and recorded.
  void open_window(std::string label) {
    framework::WindowOptions options;
    options.webview.label = std::move(label);
    options.webview.url = framework::app_page_url("index.html");
    windows_.push_back(app_->create_window(std::move(options)).value());
  }

 private:
  std::shared_ptr<async::Runtime> runtime_ =
      std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2});
  std::shared_ptr<framework::HeadlessDialogs> dialogs_ =
      std::make_shared<framework::HeadlessDialogs>();
  // Owned by the application.
  framework::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<framework::App> app_;
  std::vector<framework::Window> windows_;
};

}  // namespace tellune::local_stack
