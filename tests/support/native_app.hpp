#pragma once

// A GTK application for native tabs on this program's private Xvfb display: the console window
// "main" at a fixed place and size showing a blank page, the async runtime, the real dispatcher
// (so a tab's page script reaches `native_browser_input`), dialogs answered from a script, and
// `NativeBrowsers` with short limits and a clock the test moves forward.
//
// Every wait pumps the GTK main loop, since the web views work on this (the main) thread. When
// the fixture goes, every browser is closed before the runtime ends.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "src/browsers/bounds.hpp"
#include "src/browsers/native_tabs.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

// How far a test has moved the native tabs' clock; moved from any thread.
using ClockOffset = std::atomic<std::chrono::seconds::rep>;

// Limits for a test; the lease and idle times stay, the clock moves.
browsers::NativeLimits quick_native_limits(std::shared_ptr<ClockOffset> offset);

class NativeApp {
 public:
  // Where the console window sits on the screen, and its inner size.
  static constexpr int kConsoleX = 0;
  static constexpr int kConsoleY = 0;
  static constexpr int kConsoleWidth = 1100;
  static constexpr int kConsoleHeight = 760;

  NativeApp();
  ~NativeApp();
  NativeApp(const NativeApp&) = delete;
  NativeApp& operator=(const NativeApp&) = delete;

  const framework::App& app() const { return *app_; }
  framework::HeadlessDialogs& dialogs() { return *dialogs_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The data folders of native tabs.
  std::filesystem::path tab_folders() const;

  // Moves the native tabs' clock forward; safe while an operation runs.
  void advance(std::chrono::seconds by) { *offset_ += by.count(); }

  // Runs `task` on the runtime, pumping the main loop until it ends.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto future =
        boost::asio::co_spawn(runtime_->executor(), std::move(task), boost::asio::use_future);
    run_main_loop_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(60));
    return future.get();
  }

  // One "browser." operation.
  Result<boost::json::value> call(const std::string& op, boost::json::object args);
  // Opens a tab of `scope` (none: unscoped) at `start`, answering the consent dialog with OK
  // when one comes; {"id", "lease", ...}.
  Result<boost::json::value> open(const std::string& start,
                                  std::optional<std::string> scope = std::nullopt);
  // A command on an open tab: `reply` of the open, the method and its parameters.
  Result<boost::json::value> command(const boost::json::value& opened, const std::string& method,
                                     boost::json::value params = boost::json::object());
  // The console's `native_browser_view`, as the console page calls it.
  Result<boost::json::value> view(const std::string& id, const std::string& action,
                                  std::optional<browsers::Bounds> bounds = std::nullopt,
                                  std::optional<std::string> url = std::nullopt,
                                  std::optional<std::string> mount = std::nullopt);

 private:
  TempDir home_;
  EnvOverride env_;
  std::shared_ptr<ClockOffset> offset_ = std::make_shared<ClockOffset>(0);
  std::shared_ptr<async::Runtime> runtime_;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_;
  std::optional<framework::App> app_;
};

}  // namespace tellune::testing
