#include "framework/gtk/gtk_backend.hpp"

#include <future>

#include "base/async/blocking_call.hpp"
#include "framework/app_pages.hpp"
#include "framework/gtk/gtk_native.hpp"

namespace tellune::framework::gtk {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// GDK measures monitors in its own scaled units; the framework's are physical pixels.
Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{{area.x * scale, area.y * scale},
                 {area.width * scale, area.height * scale},
                 static_cast<double>(scale)};
}

}  // namespace

GtkBackend::GtkBackend(GtkBackendOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

Result<std::unique_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options) {
  if (!gtk_init_check(nullptr, nullptr))
    return fail("Cannot open the display.");
  auto backend = std::unique_ptr<GtkBackend>(new GtkBackend(std::move(options)));
  backend->loop_ = g_main_loop_new(nullptr, FALSE);
  return backend;
}

// A task handed to the GLib main loop; freed once it ran, or with the backend when it never did.
struct GtkBackend::Task {
  GtkBackend* backend;
  std::function<void()> run;
};

int GtkBackend::run_task(void* data) {
  static_cast<Task*>(data)->run();
  return G_SOURCE_REMOVE;
}

void GtkBackend::free_task(void* data) {
  auto* task = static_cast<Task*>(data);
  {
    std::lock_guard lock(task->backend->tasks_mutex_);
    task->backend->tasks_.erase(task);
  }
  delete task;
}

GtkBackend::Task* GtkBackend::new_task(std::function<void()> run) {
  auto* task = new Task{this, std::move(run)};
  std::lock_guard lock(tasks_mutex_);
  tasks_.insert(task);
  return task;
}

GtkBackend::~GtkBackend() {
  std::set<Task*> pending;
  {
    std::lock_guard lock(tasks_mutex_);
    pending = tasks_;
  }
  for (Task* task : pending)
    g_source_remove_by_user_data(task);
  for (auto& [context, view] : window_views_) {
    if (view)
      g_object_remove_weak_pointer(G_OBJECT(view), &view);
  }
  for (auto& [dir, context] : contexts_)
    g_object_weak_unref(G_OBJECT(context), on_context_gone, this);
  g_main_loop_unref(loop_);
}

WebKitWebContext* GtkBackend::context_for(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) {
    if (auto it = contexts_.find(*data_dir); it != contexts_.end())
      return WEBKIT_WEB_CONTEXT(g_object_ref(it->second));
  }
  WebKitWebsiteDataManager* manager =
      data_dir ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                                 "base-cache-directory",
                                                 (*data_dir / "cache").c_str(), nullptr)
               : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(
      context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkBackend*>(self)->serve_app_page(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  // Only a folder's context is shared, and only while a view holds it: once its last view goes,
  // so do its network process and whatever that process might still write into the folder.
  if (data_dir) {
    contexts_.emplace(*data_dir, context);
    g_object_weak_ref(G_OBJECT(context), on_context_gone, this);
  }
  return context;
}

void GtkBackend::on_context_gone(void* self, GObject* gone) {
  auto* backend = static_cast<GtkBackend*>(self);
  std::erase_if(backend->contexts_,
                [&](const auto& entry) { return G_OBJECT(entry.second) == gone; });
  backend->window_views_.erase(reinterpret_cast<WebKitWebContext*>(gone));
}

WebKitWebView* GtkBackend::window_view_of(WebKitWebContext* context) const {
  const auto found = window_views_.find(context);
  return found == window_views_.end() ? nullptr : static_cast<WebKitWebView*>(found->second);
}

void GtkBackend::keep_window_view(WebKitWebContext* context, WebKitWebView* view) {
  void*& kept = window_views_[context];
  if (kept)
    g_object_remove_weak_pointer(G_OBJECT(kept), &kept);
  kept = view;
  g_object_add_weak_pointer(G_OBJECT(view), &kept);
}

void GtkBackend::serve_app_page(void* raw) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw);
  const auto path = app_page_path(webkit_uri_scheme_request_get_uri(request));
  const auto page = path && options_.app_pages ? options_.app_pages(*path) : std::nullopt;
  if (!page) {
    finish_with_error(request, "This application page does not exist.");
    return;
  }
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
  webkit_uri_scheme_response_set_content_type(response, page->media_type.c_str());
  if (!options_.content_security_policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                options_.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(
    const WindowOptions& options, std::function<void(const WindowEvent&)> window_events,
    WebviewCallbacks webview_callbacks) {
  return on_main([&]() -> Result<std::unique_ptr<NativeWindow>> {
    return std::make_unique<WindowImpl>(*this, options, std::move(window_events),
                                        std::move(webview_callbacks));
  });
}

Result<std::optional<Monitor>> GtkBackend::primary_monitor() {
  return on_main([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
      return fail("There is no display.");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
      return std::optional<Monitor>();
    return to_monitor(monitor);
  });
}

Result<std::optional<Monitor>> GtkBackend::monitor_from_point(PhysicalPosition point) {
  return on_main([point]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
      return fail("There is no display.");
    // GDK answers the nearest monitor for a point outside them all; the point must lie inside.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      const Monitor monitor = to_monitor(gdk_display_get_monitor(display, i));
      if (contains(monitor, point))
        return std::optional<Monitor>(monitor);
    }
    return std::optional<Monitor>();
  });
}

Result<PhysicalPosition> GtkBackend::cursor_position() {
  return on_main([]() -> Result<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
      return fail("There is no mouse pointer.");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * scale, y * scale};
  });
}

void GtkBackend::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new_task(std::move(task)), free_task);
}

void GtkBackend::post_delayed(std::chrono::milliseconds delay, std::function<void()> task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task,
                     new_task(std::move(task)), free_task);
}

bool GtkBackend::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void GtkBackend::run_and_wait(const std::function<void()>& task) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

int GtkBackend::run() {
  if (!quit_requested_) {
    // Every callback of the loop runs on this thread, and no window paints while one waits.
    const async::ScopedDisallowBlocking loop;
    g_main_loop_run(loop_);
  }
  quit_requested_ = false;
  return exit_code_;
}

void GtkBackend::quit(int code) {
  auto stop = [this, code] {
    exit_code_ = code;
    quit_requested_ = true;
    g_main_loop_quit(loop_);
  };
  if (on_main_thread())
    stop();
  else
    post(stop);
}

}  // namespace tellune::framework::gtk
