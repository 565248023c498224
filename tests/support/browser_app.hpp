#pragma once

// A headless application for the agents' browsers: its own async runtime, dialogs answered
// from a script, the `Browsers` state with the limits a test gives, and a private home whose
// data folder holds the browser profiles and whose temporary folder is the system's for the
// test (TMPDIR). PATH is a private folder of programs (fake browsers,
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
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_dialog.hpp"
#include "src/browsers/local_browser.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/held_answers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

// Limits short enough for tests that wait out a start, a command or a shutdown.
browsers::LocalBrowserLimits quick_browser_limits();

class BrowserApp {
 public:
  struct Options {
    browsers::LocalBrowserLimits limits = quick_browser_limits();
    // Dialog answers wait until held_answers() releases them instead of coming at once.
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
  // The system's temporary folder as this process and its browsers have it: a private one.
  const std::filesystem::path& temp() const { return temp_; }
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

  // The answers held back while Options::hold_dialog_answers holds.
  HeldAnswers& held_answers() { return held_; }

 private:
  TempDir home_;
  EnvOverride env_;
  std::filesystem::path bin_;
  std::filesystem::path temp_;
  std::shared_ptr<async::Runtime> runtime_;
  HeldAnswers held_;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_;
  std::optional<framework::App> app_;
};

}  // namespace tellune::testing
