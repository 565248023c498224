#pragma once

// A headless application with what the device link needs: its own async runtime, a settings
// store in a private folder, the Device state over a given credential store, and a console
// window "main" whose page receives events, so that a test sees every "device-status".
//
// When the fixture goes it stops the link and waits for the link's tasks to end, so that the
// application goes with the fixture, then destroys the runtime, so that no task outlives the test.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/credential_store.hpp"
#include "src/app/link_state.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/shell/app_assembly.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

// Records every wait the link asks for and waits a thousandth of it (at least a millisecond),
// so that back-off sequences run in moments.
class RecordedSleeps {
 public:
  app::LinkTiming::Sleep sleep();
  std::vector<std::chrono::milliseconds> waits() const;
  // The waits between runs: every wait but those of `ping`, the open links' ping timer.
  std::vector<std::chrono::milliseconds> backoff(std::chrono::milliseconds ping) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
  };
  static boost::asio::awaitable<void> record_and_wait(std::shared_ptr<Shared> shared,
                                                      std::chrono::milliseconds wait);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The application's upward hooks, with the steps that take the device link's work back
// recording their calls ("close_all_browsers", "reconcile_routine_grants none", ...) instead,
// and failing where a test says so.
class RecordedHooks {
 public:
  app::UpwardHooks hooks();
  std::vector<std::string> steps() const;
  // The step (its name, without arguments) answers this error from now on.
  void fail(const std::string& step, std::string message);

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::string> steps;
    std::map<std::string, std::string> failures;

    Result<void> note(const std::string& step, const std::string& detail = {});
  };
  static boost::asio::awaitable<void> note_async(std::shared_ptr<Shared> shared, std::string step);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class DeviceApp {
 public:
  struct Options {
    std::shared_ptr<platform::CredentialStore> credentials = {};
    app::UpwardHooks hooks = shell::application_hooks();
    app::LinkTiming timing = {};
    // States of the fixture's own, registered before the application's defaults so that they
    // take the place of those.
    std::function<void(const framework::App&)> own_states = {};
  };

  explicit DeviceApp(Options options);
  ~DeviceApp();
  DeviceApp(const DeviceApp&) = delete;
  DeviceApp& operator=(const DeviceApp&) = delete;

  const framework::App& app() const { return *app_; }
  // The headless window system, for a test that looks at windows or runs main-thread work.
  framework::headless::HeadlessBackend& backend() const { return *backend_; }
  async::Runtime& runtime() { return *runtime_; }
  app::Device device() const { return app::device_of(*app_); }

  // Saves `url` as the server.
  void set_server(const std::string& url);

  // The payloads of every "device-status" the console page received, in order.
  std::vector<boost::json::object> status_events() const;
  // Waits until the newest "device-status" satisfies `match`; false after `timeout`.
  bool wait_status(const std::function<bool(const boost::json::object&)>& match,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir home_;
  framework::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<framework::App> app_;
  std::unique_ptr<async::Runtime> runtime_;
};

}  // namespace tellune::testing
