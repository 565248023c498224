#include "tests/support/native_app.hpp"

#include <cstdlib>
#include <stdexcept>

#include "framework/gtk/gtk_backend.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/browsers/native_view.hpp"
#include "src/shell/app_assembly.hpp"
#include "src/shell/capabilities.hpp"
#include "src/shell/dispatcher.hpp"

namespace tellune::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

browsers::NativeLimits quick_native_limits(std::shared_ptr<ClockOffset> offset) {
  browsers::NativeLimits limits;
  limits.now = [offset] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
  };
  // Generous for a loaded machine: each wait ends as soon as its page answers. Only an
  // expression that never settles waits its limit out.
  limits.reply = 15s;
  limits.expression = 20s;
  limits.ready = 30s;
  return limits;
}

NativeApp::NativeApp()
    : runtime_(std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2})),
      dialogs_(std::make_shared<framework::HeadlessDialogs>()) {
  // WebKitGTK as root under Xvfb: no user namespaces for its sandbox, no GPU to composite.
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ensure_gtk();
  env_.set("HOME", home_.path().string());
  env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
  env_.set("XDG_DATA_HOME", (home_ / "data").string());
  env_.set("XDG_CACHE_HOME", (home_ / "cache").string());

  auto backend = framework::gtk::GtkBackend::create({});
  if (!backend)
    throw std::runtime_error(backend.error().message);
  auto capabilities = shell::app_capabilities();
  if (!capabilities)
    throw std::runtime_error(capabilities.error().message);
  auto app = framework::App::create(std::move(*backend),
                                    framework::AppConfig{.capabilities = std::move(*capabilities)});
  if (!app)
    throw std::runtime_error(app.error().message);
  app_.emplace(*app);
  app_->manage(app::AsyncRuntime{runtime_});
  app_->manage(app::AppDialogs{dialogs_});
  app_->manage(browsers::NativeBrowsers(quick_native_limits(offset_)));
  shell::manage_subsystem_states(*app_);
  app_->set_command_handler(shell::invoke_handler(*app_));

  framework::WindowOptions options;
  options.title = "console";
  options.inner_size = framework::LogicalSize{kConsoleWidth, kConsoleHeight};
  options.position = framework::LogicalPosition{kConsoleX, kConsoleY};
  options.webview.label = "main";
  options.webview.url = "about:blank";
  auto window = app_->create_window(std::move(options));
  if (!window)
    throw std::runtime_error(window.error().message);
  run_main_loop_until([&] { return window->is_visible().value_or(false); });
}

NativeApp::~NativeApp() {
  run(browsers::close_all_browsers(*app_));
  for (const framework::Window& window : app_->windows())
    (void)window.destroy();
  run_main_loop_until([] { return false; }, 100ms);
  app::release_application(app_, runtime_);
}

std::filesystem::path NativeApp::tab_folders() const {
  return home_ / "data" / "com.brisca.tellune" / "native-browsers";
}

Result<json::value> NativeApp::call(const std::string& op, json::object args) {
  return run(browsers::handle_browser_action(*app_, op, std::move(args)));
}

Result<json::value> NativeApp::open(const std::string& start, std::optional<std::string> scope) {
  dialogs_->script("OK");
  json::object args{{"engine", "native"}, {"start_url", start}};
  if (scope)
    args["scope"] = *scope;
  return call("browser.open", std::move(args));
}

Result<json::value> NativeApp::command(const json::value& opened, const std::string& method,
                                       json::value params) {
  return call("browser.command", {{"id", opened.at("id")},
                                  {"lease", opened.at("lease")},
                                  {"method", method},
                                  {"params", std::move(params)}});
}

Result<json::value> NativeApp::view(const std::string& id, const std::string& action,
                                    std::optional<browsers::Bounds> bounds,
                                    std::optional<std::string> url,
                                    std::optional<std::string> mount) {
  return run(browsers::native_browser_view(*app_, app_->window("main")->webview(), id, action,
                                           bounds, std::move(url), std::move(mount)));
}

}  // namespace tellune::testing
