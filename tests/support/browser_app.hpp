#pragma once

// A headless application for the agents' browsers: its own async runtime, dialogs answered
// from a script, the `Browsers` state with the limits a test gives, and a private home whose
// data folder holds the browser profiles. PATH is a private folder of programs (fake browsers,
// or a wrapper of the system's Chromium), and the Windows install folders are unset.
//
// When the fixture goes, every local browser still registered is shut down, the application
// is released and only then the runtime ends, so no browser outlives the test.

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "src/browsers/local_browser.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

// Limits short enough for tests that wait out a start, a command or a shutdown.
browsers::LocalBrowserLimits quick_browser_limits();

class BrowserApp {
 public:
  struct Options {
    browsers::LocalBrowserLimits limits = quick_browser_limits();
    // Dialog answers wait until release_dialog_answers() instead of coming at once.
    bool hold_dialog_answers = false;
  };

  explicit BrowserApp(Options options);
  ~BrowserApp();
  BrowserApp(const BrowserApp&) = delete;
  BrowserApp& operator=(const BrowserApp&) = delete;

  const framework::App& app() const { return *app_; }
  async::Runtime& runtime() { return *runtime_; }
  framework::HeadlessDialogs& dialogs() { return *dialogs_; }

  // The folder on PATH.
  const std::filesystem::path& bin() const { return bin_; }
  // Where the profiles of local browsers go.
  std::filesystem::path profiles() const;
  // The profile folders that exist now.
  std::vector<std::filesystem::path> profile_folders() const;

  // Runs one "browser." operation to its end.
  Result<boost::json::value> call(const std::string& op, boost::json::object args = {});
  // Starts one without waiting; `done` is told its outcome on a runtime thread.
  void start_call(const std::string& op, boost::json::object args,
                  std::function<void(Result<boost::json::value>)> done);

  // The process (group) ids of the registered local browsers, by browser id.
  std::vector<std::pair<std::string, pid_t>> registered() const;

  // Whether an answer is held back (see Options::hold_dialog_answers). A dialog is recorded
  // before its answer is held, so a test that waits for the answer waits on this.
  bool holds_dialog_answer() const;
  // Gives the answers held back so far; false when none was held.
  bool release_dialog_answers();

 private:
  TempDir home_;
  EnvOverride env_;
  std::filesystem::path bin_;
  std::shared_ptr<async::Runtime> runtime_;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_;
  std::optional<framework::App> app_;
  struct Held {
    std::mutex mutex;
    std::vector<std::function<void()>> answers;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace tellune::testing
