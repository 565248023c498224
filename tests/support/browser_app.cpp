#include "tests/support/browser_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "framework/headless/headless_backend.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/shell/app_assembly.hpp"

namespace tellune::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

browsers::LocalBrowserLimits quick_browser_limits() {
  return browsers::LocalBrowserLimits{
      .command = 500ms,
      .ready = 3s,
      .ready_pause = 20ms,
      .close_message = 200ms,
      .exit_wait = 300ms,
      .removal_tries = 5,
      .removal_pause = 20ms,
  };
}

BrowserApp::BrowserApp(Options options)
    : bin_(home_ / "bin"),
      temp_(home_ / "tmp"),
      runtime_(std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2})),
      held_(options.hold_dialog_answers) {
  fs::create_directories(bin_);
  fs::create_directories(temp_);
  env_.set("TMPDIR", temp_.string());
  env_.set("HOME", home_.path().string());
  env_.set("XDG_DATA_HOME", (home_ / "data").string());
  env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
  env_.set("PATH", bin_.string());
  for (const char* name : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"})
    env_.unset(name);

  dialogs_ = std::make_shared<framework::HeadlessDialogs>(held_.post());
  auto app = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(),
                                    framework::AppConfig{});
  if (!app)
    throw std::runtime_error(app.error().message);
  app_.emplace(*app);
  app_->manage(app::AsyncRuntime{runtime_});
  app_->manage(app::AppDialogs{dialogs_});
  app_->manage(browsers::Browsers(options.limits));
  shell::manage_subsystem_states(*app_);
}

BrowserApp::~BrowserApp() {
  held_.release();
  asio::co_spawn(runtime_->executor(), browsers::close_all_local_browsers(*app_), asio::use_future)
      .get();
  app::release_application(app_, runtime_);
}

fs::path BrowserApp::profiles() const {
  return home_ / "data" / "com.brisca.tellune" / "browsers";
}

std::vector<fs::path> BrowserApp::profile_folders() const {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(profiles(), error), end; !error && it != end; it.increment(error))
    found.push_back(it->path());
  return found;
}

Result<boost::json::value> BrowserApp::call(const std::string& op, boost::json::object args) {
  return asio::co_spawn(runtime_->executor(),
                        browsers::handle_browser_action(*app_, op, std::move(args)),
                        asio::use_future)
      .get();
}

void BrowserApp::start_call(const std::string& op, boost::json::object args,
                            std::function<void(Result<boost::json::value>)> done) {
  asio::co_spawn(runtime_->executor(), browsers::handle_browser_action(*app_, op, std::move(args)),
                 [done = std::move(done)](std::exception_ptr, Result<boost::json::value> outcome) {
                   done(std::move(outcome));
                 });
}

std::vector<std::pair<std::string, pid_t>> BrowserApp::registered() const {
  auto list = [](browsers::Browsers browsers)
      -> asio::awaitable<std::vector<std::pair<std::string, pid_t>>> {
    std::vector<std::pair<std::string, pid_t>> found;
    browsers::Browsers::Locked registry = co_await browsers.lock();
    for (auto& [id, browser] : registry->entries)
      found.emplace_back(id, browser->process().pid());
    co_return found;
  };
  return asio::co_spawn(runtime_->executor(), list(browsers::browsers_of(*app_)), asio::use_future)
      .get();
}

}  // namespace tellune::testing
