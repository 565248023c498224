#pragma once

// A headless application with what the local server stack uses of it: its async runtime, its
// settings store and its configuration and data folders (from the XDG variables of the test).

#include <memory>
#include <optional>

#include "framework/headless/headless_backend.hpp"
#include "platform/dirs.hpp"
#include "src/shell/app_services.hpp"

namespace tellune::local_stack {

class StackApp {
 public:
  explicit StackApp(framework::AppConfig config = {}) {
    auto backend = std::make_unique<framework::headless::HeadlessBackend>();
    backend_ = backend.get();
    app_ = framework::App::create(std::move(backend), std::move(config)).value();
    app_->manage(shell::AsyncRuntime{runtime_});
    app_->manage(settings::SettingsStore(platform::config_dir));
  }
  StackApp(const StackApp&) = delete;
  StackApp& operator=(const StackApp&) = delete;
  ~StackApp() { shell::release_application(app_, runtime_); }

  const framework::App& app() const { return *app_; }
  // What the application did that a page would see: the events it sent, among others.
  framework::headless::HeadlessBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<async::Runtime> runtime_ =
      std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2});
  // Owned by the application.
  framework::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<framework::App> app_;
};

}  // namespace tellune::local_stack
