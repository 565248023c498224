#include "framework/app.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstdlib>

#include "framework/app_core.hpp"

namespace tellune::framework {
namespace json = boost::json;

namespace detail {

Error closed_window(std::string_view label) {
  return Error{"The window " + std::string(label) + " is closed.", std::nullopt};
}

Error closed_webview(std::string_view label) {
  return Error{"The web view " + std::string(label) + " is closed.", std::nullopt};
}

void MainThreadPost::run(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (!backend_)
    return;
  if (!backend_->on_main_thread()) {
    backend_->post(std::move(task));
    return;
  }
  lock.unlock();
  task();
}

void MainThreadPost::close() {
  std::lock_guard lock(mutex_);
  backend_ = nullptr;
}

AppCore::AppCore(std::unique_ptr<Backend> native)
    : backend(std::move(native)), main_post(std::make_shared<MainThreadPost>(*backend)) {}

AppCore::~AppCore() {
  main_post->close();
}

bool AppCore::label_taken(std::string_view label) const {
  return windows.contains(label) || webviews.contains(label);
}

WebviewCallbacks AppCore::webview_callbacks(const std::shared_ptr<WebviewRecord>& record) {
  std::weak_ptr<WebviewRecord> weak = record;
  std::weak_ptr<AppCore> weak_core = weak_from_this();
  WebviewCallbacks callbacks;
  callbacks.page_load = [weak](const std::string& url, PageLoadPhase phase) {
    if (auto r = weak.lock(); r && r->on_page_load)
      r->on_page_load(Webview(r), url, phase);
  };
  callbacks.navigation = [weak](const std::string& url) {
    auto r = weak.lock();
    return !r || !r->on_navigation || r->on_navigation(Webview(r), url);
  };
  callbacks.new_window = [weak](const std::string& url) {
    if (auto r = weak.lock(); r && r->on_new_window)
      r->on_new_window(Webview(r), url);
  };
  callbacks.person_input = [weak] {
    if (auto r = weak.lock(); r && r->on_person_input)
      r->on_person_input(Webview(r));
  };
  callbacks.ipc = [weak, weak_core](const std::string& page_url, ScriptWorld world,
                                    std::string_view message, ReplySink sink) {
    auto r = weak.lock();
    auto core = weak_core.lock();
    if (!r || !core)
      return;
    if (world == ScriptWorld::kPage && !r->page_bridge) {
      sink(reply_error_text("This page has no bridge."));
      return;
    }
    std::shared_ptr<const CommandHandler> handler;
    {
      std::lock_guard lock(core->handler_mutex);
      handler = core->handler;
    }
    // Replies may come from any thread; the native side takes them on the main thread only.
    Reply::Deliver deliver = [post = core->main_post, sink = std::move(sink)](std::string reply) {
      post->run([sink, reply = std::move(reply)] { sink(reply); });
    };
    static const CommandHandler kNone;
    dispatch_message(core->permissions, handler ? *handler : kNone, Webview(r), page_url, message,
                     std::move(deliver));
  };
  return callbacks;
}

std::function<void(const WindowEvent&)> AppCore::window_events(
    const std::shared_ptr<WindowRecord>& record) {
  std::weak_ptr<WindowRecord> weak = record;
  std::weak_ptr<AppCore> weak_core = weak_from_this();
  return [weak, weak_core](const WindowEvent& event) {
    auto r = weak.lock();
    if (!r)
      return;
    if (std::holds_alternative<Destroyed>(event)) {
      if (auto core = weak_core.lock())
        core->forget_window(r->label);
    }
    std::vector<WindowEventHandler> handlers;
    {
      std::lock_guard lock(r->handlers_mutex);
      handlers = r->handlers;
    }
    for (const auto& handler : handlers)
      handler(event);
  };
}

void AppCore::forget_window(const std::string& label) {
  std::lock_guard lock(registry_mutex);
  auto it = windows.find(label);
  if (it == windows.end())
    return;
  it->second->alive = false;
  windows.erase(it);
  std::erase_if(webviews, [&](const auto& entry) {
    if (entry.second->window_label != label)
      return false;
    entry.second->alive = false;
    return true;
  });
}

void AppCore::forget_webview(const std::string& label) {
  std::lock_guard lock(registry_mutex);
  if (auto it = webviews.find(label); it != webviews.end()) {
    it->second->alive = false;
    webviews.erase(it);
  }
}

void AppCore::deliver_event(const std::shared_ptr<WebviewRecord>& record,
                            const std::string& message) {
  if (!record->alive || !record->native)
    return;
  auto url = record->native->url();
  if (!url)
    return;
  const Caller caller{record->label, record->is_window_webview, *url};
  if (permissions.allows(caller, kListenPermission))
    (void)record->native->deliver_event(message);
}

}  // namespace detail

namespace {

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback,
                                      const std::string& identifier, std::string_view what) {
  if (const char* value = std::getenv(variable); value && *value == '/')
    return std::filesystem::path(value) / identifier;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/')
    return fail("Cannot resolve the " + std::string(what) + " folder: HOME is not set.");
  return std::filesystem::path(home) / fallback / identifier;
}

}  // namespace

Result<App> App::create(std::unique_ptr<Backend> backend, AppConfig config) {
  auto core = std::make_shared<detail::AppCore>(std::move(backend));
  core->identifier = std::move(config.identifier);
  for (Capability& set : config.capabilities) {
    if (auto added = core->permissions.add(std::move(set)); !added)
      return fail(added.error());
  }
  return App(std::move(core));
}

WeakApp App::weak() const {
  return WeakApp(core_);
}

std::optional<App> WeakApp::lock() const {
  if (auto core = core_.lock())
    return App(std::move(core));
  return std::nullopt;
}

StateRegistry& App::states() const {
  return core_->states;
}

void App::set_command_handler(CommandHandler handler) const {
  auto shared = std::make_shared<const CommandHandler>(std::move(handler));
  std::lock_guard lock(core_->handler_mutex);
  core_->handler = std::move(shared);
}

Permissions& App::permissions() const {
  return core_->permissions;
}

void App::run_on_main(std::function<void()> task) const {
  if (core_->backend->on_main_thread())
    task();
  else
    core_->backend->post(std::move(task));
}

bool App::on_main_thread() const {
  return core_->backend->on_main_thread();
}

Result<Window> App::create_window(WindowOptions options) const {
  const std::string label = options.webview.label;
  if (label.empty())
    return fail("A window needs a label.");
  auto record = std::make_shared<detail::WindowRecord>();
  record->label = label;
  record->core = core_;
  auto webview = std::make_shared<detail::WebviewRecord>();
  webview->label = label;
  webview->window_label = label;
  webview->page_bridge = options.webview.page_bridge;
  webview->core = core_;
  webview->on_page_load = options.webview.on_page_load;
  webview->on_navigation = options.webview.on_navigation;
  webview->on_new_window = options.webview.on_new_window;
  webview->on_person_input = options.webview.on_person_input;
  record->webview = webview;
  {
    std::lock_guard lock(core_->registry_mutex);
    if (core_->label_taken(label))
      return fail("A window or web view labelled " + label + " already exists.");
    // Held from here, so that a second creation under the same label fails at once.
    core_->windows.emplace(label, record);
    core_->webviews.emplace(label, webview);
  }
  auto native = core_->backend->create_window(options, core_->window_events(record),
                                              core_->webview_callbacks(webview));
  if (!native) {
    std::lock_guard lock(core_->registry_mutex);
    core_->windows.erase(label);
    core_->webviews.erase(label);
    return fail(native.error());
  }
  std::lock_guard lock(core_->registry_mutex);
  webview->native = &(*native)->webview();
  record->native = std::move(*native);
  return Window(record);
}

std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end() || !it->second->native)
    return std::nullopt;
  return Window(it->second);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->registry_mutex);
  std::vector<Window> out;
  for (const auto& [label, record] : core_->windows) {
    if (record->native)
      out.emplace_back(record);
  }
  return out;
}

std::optional<Webview> App::webview(std::string_view label) const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->webviews.find(label);
  if (it == core_->webviews.end() || !it->second->native)
    return std::nullopt;
  return Webview(it->second);
}

std::vector<Webview> App::webviews() const {
  std::lock_guard lock(core_->registry_mutex);
  std::vector<Webview> out;
  for (const auto& [label, record] : core_->webviews) {
    if (record->native)
      out.emplace_back(record);
  }
  return out;
}

Result<std::optional<Monitor>> App::primary_monitor() const {
  return core_->backend->primary_monitor();
}

Result<std::optional<Monitor>> App::monitor_from_point(PhysicalPosition point) const {
  return core_->backend->monitor_from_point(point);
}

Result<PhysicalPosition> App::cursor_position() const {
  return core_->backend->cursor_position();
}

namespace {

std::string event_message(std::string_view event, const json::value& payload) {
  return "{\"event\":" + json::serialize(json::string(event)) +
         ",\"payload\":" + json::serialize(payload) + "}";
}

}  // namespace

void App::emit_to(std::string_view label, std::string_view event,
                  const json::value& payload) const {
  std::shared_ptr<detail::WebviewRecord> target;
  {
    std::lock_guard lock(core_->registry_mutex);
    if (auto it = core_->webviews.find(label); it != core_->webviews.end())
      target = it->second;
  }
  if (target)
    core_->deliver_event(target, event_message(event, payload));
}

void App::emit_all(std::string_view event, const json::value& payload) const {
  std::vector<std::shared_ptr<detail::WebviewRecord>> targets;
  {
    std::lock_guard lock(core_->registry_mutex);
    for (const auto& [label, record] : core_->webviews)
      targets.push_back(record);
  }
  const std::string message = event_message(event, payload);
  for (const auto& target : targets)
    core_->deliver_event(target, message);
}

void App::start_web_processes(const WebviewOptions& options) const {
  if (options.data_dir)
    core_->backend->start_web_processes(*options.data_dir, options.cache_dir);
}

Result<std::filesystem::path> App::config_dir() const {
  return xdg_dir("XDG_CONFIG_HOME", ".config", core_->identifier, "configuration");
}

Result<std::filesystem::path> App::data_dir() const {
  return xdg_dir("XDG_DATA_HOME", ".local/share", core_->identifier, "data");
}

Result<std::filesystem::path> App::cache_dir() const {
  return xdg_dir("XDG_CACHE_HOME", ".cache", core_->identifier, "cache");
}

int App::run() const {
  return core_->backend->run();
}

void App::exit(int code) const {
  core_->backend->quit(code);
}

Backend& App::backend() const {
  return *core_->backend;
}

}  // namespace tellune::framework
