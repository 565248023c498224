#include "framework/gtk/gtk_backend.hpp"

#include <cstdio>
#include <future>
#include <utility>

#include "base/async/blocking_call.hpp"
#include "framework/app_pages.hpp"
#include "framework/gtk/gtk_native.hpp"
#include "platform/file_io.hpp"

namespace tellune::framework::gtk {
namespace {

// In a web view's data folder, shared by the web views of that folder.
constexpr char kCookieFile[] = "cookies.sqlite";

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

// WebKit keeps cookies in memory unless it is given a file. The file holds sign-in sessions: it
// is made the owner's alone before WebKit opens it, and SQLite gives its journals the same mode.
// Without it the pages still work, signed in for this run only.
void keep_cookies(WebKitWebsiteDataManager* manager, const std::filesystem::path& file) {
  if (const auto kept = platform::keep_private_file(file); !kept) {
    std::fprintf(stderr, "cookies: Cannot keep %s: %s.\n", file.c_str(),
                 platform::system_message(kept.error()).c_str());
    return;
  }
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), file.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

GdkPixbuf* decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr)
    return nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                            png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (picture != nullptr)
    g_object_ref(picture);
  g_object_unref(loader);
  return picture;
}

// Each window then offers the window manager every picture (_NET_WM_ICON), which picks the size
// it shows.
void set_default_icon(const AppIcon& icon) {
  GList* pictures = nullptr;
  for (const IconPicture& picture : icon) {
    if (GdkPixbuf* decoded = decode_png(picture.png))
      pictures = g_list_append(pictures, decoded);
    else
      std::fprintf(stderr, "window icon: The %d-pixel picture is not a readable PNG image.\n",
                   picture.size);
  }
  if (pictures != nullptr)
    gtk_window_set_default_icon_list(pictures);
  g_list_free_full(pictures, g_object_unref);
}

}  // namespace

GtkBackend::GtkBackend(GtkBackendOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

Result<std::unique_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options) {
  // GDK names the windows' class after the program, capitalised; whatever name the program was
  // started by, the windows keep the class that the desktop entries name.
  g_set_prgname(std::string(kWindowInstance).c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return fail("Cannot open the display.");
  set_default_icon(options.icon);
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
  for (auto& [context, stand_in] : std::exchange(stand_ins_, {})) {
    gtk_widget_destroy(GTK_WIDGET(stand_in));
    g_object_unref(stand_in);
  }
  for (auto& [dir, context] : contexts_)
    g_object_weak_unref(G_OBJECT(context), on_context_gone, this);
  g_main_loop_unref(loop_);
}

WebKitWebContext* GtkBackend::context_for(const std::optional<std::filesystem::path>& data_dir,
                                          const std::optional<std::filesystem::path>& cache_dir) {
  if (data_dir) {
    if (auto it = contexts_.find(*data_dir); it != contexts_.end())
      return WEBKIT_WEB_CONTEXT(g_object_ref(it->second));
  }
  WebKitWebsiteDataManager* manager =
      data_dir ? webkit_website_data_manager_new(
                     "base-data-directory", data_dir->c_str(), "base-cache-directory",
                     cache_dir.value_or(*data_dir / "cache").c_str(), nullptr)
               : webkit_website_data_manager_new_ephemeral();
  if (data_dir)
    keep_cookies(manager, *data_dir / kCookieFile);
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
  const auto stand_in = stand_ins_.find(context);
  if (kept && stand_in == stand_ins_.end())
    return;
  if (kept)
    g_object_remove_weak_pointer(G_OBJECT(kept), &kept);
  kept = view;
  g_object_add_weak_pointer(G_OBJECT(view), &kept);
  if (stand_in == stand_ins_.end() || stand_in->second == view)
    return;
  // The view's first load is on its way in the stand-in's page process, which stays with it.
  WebKitWebView* gone = stand_in->second;
  stand_ins_.erase(stand_in);
  gtk_widget_destroy(GTK_WIDGET(gone));
  g_object_unref(gone);
}

// Launching WebKit's page process and its network process, and their first set-up, take a good
// part of a window's first page load; a load can go out as soon as they are up. An empty page in
// a view of no window brings them up at once, while the caller goes on with its own work.
void GtkBackend::start_web_processes(const std::filesystem::path& data_dir,
                                     const std::optional<std::filesystem::path>& cache_dir) {
  on_main([&] {
    WebKitWebContext* context = context_for(data_dir, cache_dir);
    if (!window_view_of(context)) {
      auto* stand_in = WEBKIT_WEB_VIEW(
          g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
      webkit_web_view_load_uri(stand_in, "about:blank");
      stand_ins_.emplace(context, stand_in);
      keep_window_view(context, stand_in);
    }
    g_object_unref(context);
    return 0;
  });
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
