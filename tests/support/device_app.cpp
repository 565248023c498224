#include "tests/support/device_app.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "src/app/app_services.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/app_assembly.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {

namespace asio = boost::asio;

asio::awaitable<void> RecordedSleeps::record_and_wait(std::shared_ptr<Shared> shared,
                                                      std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(shared->mutex);
    shared->waits.push_back(wait);
  }
  // A thousandth of the wait keeps back-off runs short; the floor keeps a short ping timer
  // from flooding the fake server, whose journal keeps every frame.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::max(std::chrono::milliseconds(5), wait / 1000));
  co_await timer.async_wait(asio::use_awaitable);
}

app::LinkTiming::Sleep RecordedSleeps::sleep() {
  // Not a coroutine itself: the coroutine's frame holds copies, not the lambda's captures.
  return
      [shared = shared_](std::chrono::milliseconds wait) { return record_and_wait(shared, wait); };
}

std::vector<std::chrono::milliseconds> RecordedSleeps::waits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waits;
}

std::vector<std::chrono::milliseconds> RecordedSleeps::backoff(
    std::chrono::milliseconds ping) const {
  std::vector<std::chrono::milliseconds> waits;
  for (auto wait : this->waits()) {
    if (wait != ping)
      waits.push_back(wait);
  }
  return waits;
}

Result<void> RecordedHooks::Shared::note(const std::string& step, const std::string& detail) {
  std::lock_guard lock(mutex);
  steps.push_back(detail.empty() ? step : step + " " + detail);
  if (auto found = failures.find(step); found != failures.end())
    return tellune::fail(found->second);
  return {};
}

asio::awaitable<void> RecordedHooks::note_async(std::shared_ptr<Shared> shared, std::string step) {
  (void)shared->note(step);
  co_return;
}

app::UpwardHooks RecordedHooks::hooks() {
  auto shared = shared_;
  app::UpwardHooks hooks = shell::application_hooks();
  hooks.stop_all_agent_sessions = [shared](const framework::App&) {
    return note_async(shared, "stop_all_agent_sessions");
  };
  hooks.close_all_browsers = [shared](const framework::App&) {
    return note_async(shared, "close_all_browsers");
  };
  hooks.take_back_screen = [shared](const framework::App&) {
    (void)shared->note("take_back_screen");
  };
  hooks.clear_computer_grants = [shared](const framework::App&) {
    return shared->note("clear_computer_grants");
  };
  hooks.clear_routine_grants = [shared](const framework::App&,
                                        std::shared_ptr<platform::CredentialStore>) {
    return shared->note("clear_routine_grants");
  };
  hooks.reconcile_routine_grants =
      [shared](const framework::App&, const std::optional<shell_core::DeviceIdentity>& identity,
               std::shared_ptr<platform::CredentialStore>) {
        return shared->note("reconcile_routine_grants",
                            identity ? identity->device_id.to_string() : "none");
      };
  return hooks;
}

std::vector<std::string> RecordedHooks::steps() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->steps;
}

void RecordedHooks::fail(const std::string& step, std::string message) {
  std::lock_guard lock(shared_->mutex);
  shared_->failures[step] = std::move(message);
}

DeviceApp::DeviceApp(Options options)
    : runtime_(std::make_unique<async::Runtime>(async::RuntimeOptions{.io_threads = 4})) {
  auto backend = std::make_unique<framework::headless::HeadlessBackend>();
  backend_ = backend.get();
  framework::AppConfig config;
  config.capabilities = {framework::Capability{"console",
                                               {"main"},
                                               {},
                                               {"https://console.test/*"},
                                               {std::string(framework::kListenPermission)}}};
  auto app = framework::App::create(std::move(backend), std::move(config));
  if (!app)
    throw std::runtime_error(app.error().message);
  app_.emplace(*app);
  // The fixture owns the runtime; the state only points at it, so it can go first.
  app_->manage(app::AsyncRuntime{std::shared_ptr<async::Runtime>(runtime_.get(), [](auto*) {})});
  app_->manage(settings::SettingsStore(home_ / "config"));
  app_->manage(app::Device(std::move(options.credentials), std::move(options.timing)));
  app::register_upward_hooks(*app_, std::move(options.hooks));
  if (options.own_states)
    options.own_states(*app_);
  shell::manage_subsystem_states(*app_);
  framework::WindowOptions window;
  window.webview.label = "main";
  window.webview.url = "https://console.test/dashboard";
  if (auto created = app_->create_window(std::move(window)); !created)
    throw std::runtime_error(created.error().message);
}

DeviceApp::~DeviceApp() {
  app::stop_current_link(*app_);
  // The stopped link unwinds on the runtime's threads and holds the application until it has.
  // A runtime stopped before that strands the link's coroutines, and with them the application
  // and everything it owns (threads, X connections), past the end of the test.
  const framework::WeakApp weak = app_->weak();
  app_.reset();
  wait_until([&] { return !weak.lock(); });
  runtime_.reset();
}

void DeviceApp::set_server(const std::string& url) {
  if (auto saved = app::settings_of(*app_).set_server_url(url, settings::Deployment::kServer);
      !saved)
    throw std::runtime_error(saved.error().message);
}

std::vector<boost::json::object> DeviceApp::status_events() const {
  std::vector<boost::json::object> found;
  for (const auto& event : backend_->events()) {
    if (event.label == "main" && event.event == "device-status")
      found.push_back(event.payload.as_object());
  }
  return found;
}

bool DeviceApp::wait_status(const std::function<bool(const boost::json::object&)>& match,
                            std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        const auto events = status_events();
        return !events.empty() && match(events.back());
      },
      timeout);
}

}  // namespace tellune::testing
