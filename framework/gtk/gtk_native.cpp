#include "framework/gtk/gtk_native.hpp"

#include <cmath>
#include <memory>

#include "framework/gtk/gtk_theme.hpp"
#include "framework/gtk/menu_gtk.hpp"
#include "framework/ipc.hpp"

namespace tellune::framework::gtk {
namespace {

// Where each top-level window keeps its label, so that a label finds its widget.
constexpr char kWindowLabelKey[] = "tellune-window-label";

GdkRGBA to_gdk(Rgba color) {
  return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

// A child web view's rectangle in its window, kept on its widget.
constexpr char kChildBoundsKey[] = "tellune-child-bounds";

// Gives a child web view exactly its rectangle: the overlay would otherwise size it by what the
// page asks, which never shrinks below an earlier, larger size.
gboolean place_child(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  const auto* rect =
      static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(child), kChildBoundsKey));
  if (rect == nullptr)
    return FALSE;
  *allocation = *rect;
  return TRUE;
}

// Without a compositor nothing lies beneath a clear window to show through: its undrawn parts
// would come out black, so such windows and their pages keep an opaque background.
bool clear_shows_through(GdkScreen* screen) {
  return screen != nullptr && gdk_screen_is_composited(screen);
}

int round_px(double value) {
  return static_cast<int>(std::lround(value));
}

struct EvalCall {
  std::function<void(Result<std::string>)> done;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    const std::string message = error ? error->message : "no answer";
    g_clear_error(&error);
    call->done(fail("The script failed: " + message));
    return;
  }
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  const std::string text = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  call->done(text);
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The world name WebKit evaluates a script in; none for the page's own.
const char* world_name(ScriptWorld world) {
  static const std::string isolated(kAppWorld);
  return world == ScriptWorld::kIsolated ? isolated.c_str() : nullptr;
}

bool carries_files(GtkWidget* widget, GdkDragContext* context) {
  GtkTargetList* files = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(files, 0);
  const bool found = gtk_drag_dest_find_target(widget, context, files) != GDK_NONE;
  gtk_target_list_unref(files);
  return found;
}

Error closed(std::string_view what, std::string_view label) {
  return Error{"The " + std::string(what) + " " + std::string(label) + " is closed.", std::nullopt};
}

}  // namespace

// ---- web views ----

WebviewImpl::WebviewImpl(GtkBackend& backend, const WebviewOptions& options,
                         WebviewCallbacks callbacks, bool window_view)
    : backend_(backend),
      label_(options.label),
      callbacks_(std::move(callbacks)),
      shares_process_(window_view && options.data_dir),
      bounds_(options.bounds) {
  content_ = webkit_user_content_manager_new();
  if (options.page_bridge) {
    const std::string world(kRelayWorld);
    const std::string handler(kMessageHandler);
    add_script(content_, std::string(relay_script()), world.c_str());
    add_script(content_, std::string(bridge_script()), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, handler.c_str(), world.c_str());
    g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_page_message), this);
  }
  for (const std::string& script : options.init_scripts)
    add_script(content_, script, nullptr);
  if (!options.isolated_scripts.empty()) {
    // The isolated world's scripts are the application's own: its bridge posts to a handler of
    // its own, which no frame of the page can reach in that world.
    const std::string isolated(kAppWorld);
    const std::string handler(kAppMessageHandler);
    add_script(content_, std::string(isolated_bridge_script()), isolated.c_str());
    for (const std::string& script : options.isolated_scripts)
      add_script(content_, script, isolated.c_str());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, handler.c_str(), isolated.c_str());
    g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_app_message), this);
  }

  WebKitWebContext* context = backend.context_for(options.data_dir, options.cache_dir);
  // The console and its companion windows show one server: one page process holds them all
  // (WebKit may still move a page to a process of its own when it goes to another site).
  // A related view takes its context from that view.
  WebKitWebView* related = shares_process_ ? backend.window_view_of(context) : nullptr;
  widget_ = GTK_WIDGET(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                              "user-content-manager", content_, nullptr)
                               : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content_, nullptr));
  g_object_unref(context);
  g_object_ref_sink(widget_);
  const bool clear = options.transparent && clear_shows_through(gdk_screen_get_default());
  if (clear || options.background) {
    const GdkRGBA rgba = to_gdk(clear ? Rgba{0, 0, 0, 0} : *options.background);
    webkit_web_view_set_background_color(view(), &rgba);
  }
  gtk_widget_set_can_focus(widget_, TRUE);
  // Before WebKit's own handlers, which take every event the page gets, in whichever frame.
  for (const char* input : {"button-press-event", "key-press-event", "scroll-event", "touch-event"})
    g_signal_connect(widget_, input, G_CALLBACK(on_person_input), this);
  g_signal_connect(widget_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(widget_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(widget_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(widget_, "web-process-terminated", G_CALLBACK(on_process_ended), this);
}

WebviewImpl::~WebviewImpl() {
  backend_.on_main([this] {
    g_signal_handlers_disconnect_by_data(content_, this);
    if (widget_) {
      g_signal_handlers_disconnect_by_data(widget_, this);
      gtk_widget_destroy(widget_);
      g_object_unref(widget_);
    }
    g_object_unref(content_);
    return 0;
  });
}

void WebviewImpl::start(const std::string& url) {
  if (!url.empty())
    webkit_web_view_load_uri(view(), url.c_str());
  // Once its load is on its way, so that the page process it joined always holds a page.
  if (shares_process_)
    backend_.keep_window_view(webkit_web_view_get_context(view()), view());
}

void WebviewImpl::on_destroy(GtkWidget*, WebviewImpl* self) {
  g_signal_handlers_disconnect_by_data(self->widget_, self);
  g_object_unref(self->widget_);
  self->widget_ = nullptr;
}

gboolean WebviewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, WebviewImpl* self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page ever opens a window of its own; the handler may open the address elsewhere.
    webkit_policy_decision_ignore(decision);
    if (self->callbacks_.new_window)
      self->callbacks_.new_window(url);
    return TRUE;
  }
  if (self->callbacks_.navigation && !self->callbacks_.navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A load is reported as started once it is committed: until then a load that the page started
// itself (a change of its location) still shows the address of the page it leaves.
void WebviewImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WebviewImpl* self) {
  if (event == WEBKIT_LOAD_STARTED)
    self->page_ended_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    self->committed_uri_ = uri ? uri : "";
  }
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED)
    return;
  if (!self->callbacks_.page_load)
    return;
  const char* uri = webkit_web_view_get_uri(view);
  self->callbacks_.page_load(uri ? uri : "", event == WEBKIT_LOAD_COMMITTED
                                                 ? PageLoadPhase::kStarted
                                                 : PageLoadPhase::kFinished);
}

void WebviewImpl::on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason,
                                   WebviewImpl* self) {
  self->page_ended_ = true;
}

// From the start of a load the view names the address being loaded, though the document that
// sends messages is still the one it replaces until the load commits: while a load is on its
// way, the document is the last one committed. Otherwise it is the address the view names, which
// follows a document that changes its own address in its history.
std::string WebviewImpl::current_document_uri() const {
  if (webkit_web_view_is_loading(view()))
    return committed_uri_;
  const char* uri = webkit_web_view_get_uri(view());
  return uri ? uri : "";
}

gboolean WebviewImpl::on_page_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, WebviewImpl* self) {
  self->receive(ScriptWorld::kPage, message, reply);
  return TRUE;
}

gboolean WebviewImpl::on_app_message(WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, WebviewImpl* self) {
  self->receive(ScriptWorld::kIsolated, message, reply);
  return TRUE;
}

void WebviewImpl::receive(ScriptWorld world, JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!widget_ || !jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "The message is unreadable.");
    return;
  }
  // The address that counts is the web view's own idea of the document that sent the message.
  const std::string uri = current_document_uri();
  char* text = jsc_value_to_string(message);
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                      g_object_unref);
  callbacks_.ipc(uri, world, text, [held, context](std::string answer) {
    JSCValue* value = jsc_value_new_string(context.get(), answer.c_str());
    webkit_script_message_reply_return_value(held.get(), value);
    g_object_unref(value);
  });
  g_free(text);
}

gboolean WebviewImpl::on_person_input(GtkWidget*, GdkEvent*, WebviewImpl* self) {
  if (self->callbacks_.person_input)
    self->callbacks_.person_input();
  return FALSE;
}

template <typename F>
Result<void> WebviewImpl::with_widget(F op) {
  return backend_.on_main([&]() -> Result<void> {
    if (!widget_)
      return fail(closed("web view", label_));
    op();
    return {};
  });
}

Result<std::string> WebviewImpl::url() {
  return backend_.on_main([&]() -> Result<std::string> {
    if (!widget_)
      return fail(closed("web view", label_));
    const char* uri = webkit_web_view_get_uri(view());
    return std::string(uri ? uri : "");
  });
}

Result<bool> WebviewImpl::is_loading() {
  return backend_.on_main([&]() -> Result<bool> {
    if (!widget_)
      return fail(closed("web view", label_));
    return webkit_web_view_is_loading(view()) != FALSE;
  });
}

Result<bool> WebviewImpl::page_ended() {
  return backend_.on_main([&]() -> Result<bool> {
    if (!widget_)
      return fail(closed("web view", label_));
    return page_ended_;
  });
}

// A load after the page's process ended starts a new one at once.
Result<void> WebviewImpl::navigate(const std::string& url) {
  return with_widget([&] {
    page_ended_ = false;
    webkit_web_view_load_uri(view(), url.c_str());
  });
}

Result<void> WebviewImpl::reload() {
  return with_widget([&] {
    page_ended_ = false;
    webkit_web_view_reload(view());
  });
}

Result<void> WebviewImpl::eval(const std::string& script, ScriptWorld world) {
  return with_widget([&] {
    webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, world_name(world), nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void WebviewImpl::evaluate(const std::string& script, ScriptWorld world,
                           std::function<void(Result<std::string>)> done) {
  backend_.on_main([&] {
    if (!widget_) {
      done(fail(closed("web view", label_)));
      return 0;
    }
    webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, world_name(world), nullptr,
                                        nullptr, on_eval_done, new EvalCall{std::move(done)});
    return 0;
  });
}

Result<void> WebviewImpl::deliver_event(const std::string& message) {
  const std::string world(kRelayWorld);
  const std::string script = event_delivery_script(message);
  return with_widget([&] {
    webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, world.c_str(), nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

Result<void> WebviewImpl::show() {
  return with_widget([&] { gtk_widget_show(widget_); });
}

Result<void> WebviewImpl::hide() {
  return with_widget([&] { gtk_widget_hide(widget_); });
}

Result<void> WebviewImpl::focus() {
  return with_widget([&] { gtk_widget_grab_focus(widget_); });
}

Result<void> WebviewImpl::close() {
  return with_widget([&] { gtk_widget_destroy(widget_); });
}

void WebviewImpl::place(const LogicalBounds& bounds) {
  bounds_ = bounds;
  auto* rect = g_new(GdkRectangle, 1);
  *rect = {round_px(bounds.position.x), round_px(bounds.position.y), round_px(bounds.size.width),
           round_px(bounds.size.height)};
  g_object_set_data_full(G_OBJECT(widget_), kChildBoundsKey, rect, g_free);
  gtk_widget_queue_resize(widget_);
}

Result<void> WebviewImpl::set_bounds(const LogicalBounds& bounds) {
  return with_widget([&] { place(bounds); });
}

Result<LogicalBounds> WebviewImpl::bounds() {
  return backend_.on_main([&]() -> Result<LogicalBounds> {
    if (!widget_)
      return fail(closed("web view", label_));
    return bounds_;
  });
}

Result<void> WebviewImpl::set_background_color(Rgba color) {
  return with_widget([&] {
    const GdkRGBA rgba = to_gdk(color);
    webkit_web_view_set_background_color(view(), &rgba);
  });
}

// ---- windows ----

WindowImpl::WindowImpl(GtkBackend& backend, const WindowOptions& options,
                       std::function<void(const WindowEvent&)> events,
                       WebviewCallbacks webview_callbacks)
    : backend_(backend),
      label_(options.webview.label),
      events_(std::move(events)),
      webview_(backend, options.webview, std::move(webview_callbacks), true) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(window_);
  g_object_set_data_full(G_OBJECT(window_), kWindowLabelKey, g_strdup(label_.c_str()), g_free);
  overlay_ = gtk_overlay_new();
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(place_child), nullptr);
  gtk_container_add(GTK_CONTAINER(overlay_), webview_.widget());
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  apply_options(options);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  if (options.webview.drag_drop) {
    GtkWidget* view = webview_.widget();
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }
  gtk_widget_show_all(overlay_);
  last_scale_ = gtk_widget_get_scale_factor(window_);
  webview_.start(options.webview.url);
  if (options.visible)
    gtk_widget_show(window_);
  if (options.focused && options.visible && options.webview.focused)
    gtk_widget_grab_focus(webview_.widget());
}

WindowImpl::~WindowImpl() {
  backend_.on_main([this] {
    if (GtkWidget* view = webview_.widget())
      g_signal_handlers_disconnect_by_data(view, this);
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
      g_object_unref(window_);
    }
    if (css_)
      g_object_unref(css_);
    return 0;
  });
}

void WindowImpl::apply_options(const WindowOptions& options) {
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options.title.c_str());
  if (options.inner_size) {
    gtk_window_set_default_size(window, round_px(options.inner_size->width),
                                round_px(options.inner_size->height));
  }
  if (options.min_inner_size)
    (void)set_min_size(options.min_inner_size);
  if (options.center)
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  else if (options.position)
    gtk_window_move(window, round_px(options.position->x), round_px(options.position->y));
  gtk_window_set_decorated(window, options.decorations);
  // GTK sizes a window that is not resizable by what its content asks and ignores the size
  // given; equal minimum and maximum sizes keep the person from resizing it instead.
  fixed_size_ = !options.resizable;
  if (fixed_size_ && options.inner_size)
    fix_size(window, *options.inner_size);
  minimizable_ = options.minimizable;
  maximizable_ = options.maximizable;
  // Some window managers (openbox) leave the Motif minimise and maximise bits aside and offer
  // by the window's type alone; none offers minimising, maximising or full screen for a
  // toolbar, the type of a small window that floats beside the application's own.
  if (!minimizable_ && !maximizable_)
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_TOOLBAR);
  gtk_window_set_keep_above(window, options.always_on_top);
  gtk_window_set_keep_below(window, options.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, options.skip_taskbar);
  gtk_window_set_focus_on_map(window, options.focused);
  GdkScreen* screen = gtk_widget_get_screen(window_);
  shows_through_ = options.transparent && clear_shows_through(screen);
  if (shows_through_) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (options.background)
    (void)set_background_color(*options.background);
  if (options.maximized)
    gtk_window_maximize(window);
  if (options.fullscreen)
    gtk_window_fullscreen(window);
  theme_ = options.theme;
  effect_ = options.effect;
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, WindowImpl* self) {
  CloseRequested request;
  self->events_(request);
  return *request.prevented ? TRUE : FALSE;
}

void WindowImpl::on_destroy(GtkWidget*, WindowImpl* self) {
  g_signal_handlers_disconnect_by_data(self->window_, self);
  g_object_unref(self->window_);
  self->window_ = nullptr;
  self->events_(Destroyed{});
}

gboolean WindowImpl::on_focus(GtkWidget*, GdkEventFocus* event, WindowImpl* self) {
  self->events_(FocusChanged{event->in != 0});
  return FALSE;
}

gboolean WindowImpl::on_configure(GtkWidget* widget, GdkEventConfigure* event, WindowImpl* self) {
  const int scale = gtk_widget_get_scale_factor(widget);
  // The event tells where the window's inside lies; a move reports the corner of its frame, the
  // place that outer_position() gives and a window is put back at.
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  self->events_(Moved{{x * scale, y * scale}});
  self->events_(Resized{{event->width * scale, event->height * scale}});
  return FALSE;
}

// Most window managers learn what they may offer from the X window's Motif hints, which exist
// only once the window is realized. With GDK_FUNC_ALL the other bits name what is taken away.
void WindowImpl::on_realize(GtkWidget* widget, WindowImpl* self) {
  if (self->minimizable_ && self->maximizable_)
    return;
  int removed = 0;
  if (!self->minimizable_)
    removed |= GDK_FUNC_MINIMIZE;
  if (!self->maximizable_)
    removed |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
}

void WindowImpl::on_scale(GObject*, GParamSpec*, WindowImpl* self) {
  const int scale = gtk_widget_get_scale_factor(self->window_);
  if (scale != self->last_scale_) {
    self->last_scale_ = scale;
    self->events_(ScaleFactorChanged{static_cast<double>(scale)});
  }
}

PhysicalPosition WindowImpl::physical(gint x, gint y) const {
  const int scale = window_ ? gtk_widget_get_scale_factor(window_) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

gboolean WindowImpl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    guint time, WindowImpl* self) {
  if (!carries_files(widget, context))
    return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  const DragDrop::Phase phase =
      self->dragging_files_ ? DragDrop::Phase::kOver : DragDrop::Phase::kEnter;
  self->dragging_files_ = true;
  self->events_(DragDrop{phase, {}, self->physical(x, y)});
  return TRUE;
}

void WindowImpl::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, WindowImpl* self) {
  if (!self->dragging_files_)
    return;
  self->dragging_files_ = false;
  self->events_(DragDrop{DragDrop::Phase::kLeave, {}, {}});
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean WindowImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                  guint time, WindowImpl* self) {
  if (!carries_files(widget, context))
    return FALSE;
  self->awaiting_drop_ = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void WindowImpl::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                              GtkSelectionData* data, guint, guint time, WindowImpl* self) {
  if (!self->awaiting_drop_)
    return;
  self->awaiting_drop_ = false;
  self->dragging_files_ = false;
  DragDrop drop{DragDrop::Phase::kDrop, {}, self->physical(x, y)};
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        drop.paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  self->events_(drop);
}

template <typename F>
auto WindowImpl::with_window(F op) -> decltype(op(static_cast<GtkWindow*>(nullptr))) {
  return backend_.on_main([&]() -> decltype(op(static_cast<GtkWindow*>(nullptr))) {
    if (!window_)
      return std::unexpected(closed("window", label_));
    return op(GTK_WINDOW(window_));
  });
}

Result<std::string> WindowImpl::title() {
  return with_window([](GtkWindow* w) -> Result<std::string> {
    const char* title = gtk_window_get_title(w);
    return std::string(title ? title : "");
  });
}

Result<void> WindowImpl::set_title(const std::string& title) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    gtk_window_set_title(w, title.c_str());
    return {};
  });
}

Result<void> WindowImpl::show() {
  return with_window([](GtkWindow* w) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(w));
    return {};
  });
}

Result<void> WindowImpl::hide() {
  return with_window([](GtkWindow* w) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}

Result<void> WindowImpl::focus() {
  return with_window([](GtkWindow* w) -> Result<void> {
    gtk_window_present(w);
    return {};
  });
}

Result<void> WindowImpl::unminimize() {
  return with_window([](GtkWindow* w) -> Result<void> {
    gtk_window_deiconify(w);
    return {};
  });
}

Result<bool> WindowImpl::is_visible() {
  return with_window(
      [](GtkWindow* w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
}

Result<bool> WindowImpl::is_focused() {
  return with_window([](GtkWindow* w) -> Result<bool> { return gtk_window_is_active(w) != 0; });
}

Result<void> WindowImpl::close() {
  return with_window([this](GtkWindow* w) -> Result<void> {
    CloseRequested request;
    events_(request);
    if (!*request.prevented)
      gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}

Result<void> WindowImpl::destroy() {
  return with_window([](GtkWindow* w) -> Result<void> {
    gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}

void WindowImpl::fix_size(GtkWindow* window, LogicalSize size) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = round_px(size.width);
  geometry.min_height = geometry.max_height = round_px(size.height);
  gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Result<void> WindowImpl::set_size(LogicalSize size) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    if (fixed_size_)
      fix_size(w, size);
    gtk_window_resize(w, round_px(size.width), round_px(size.height));
    return {};
  });
}

Result<void> WindowImpl::set_min_size(std::optional<LogicalSize> size) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    GdkGeometry geometry{};
    if (size) {
      geometry.min_width = round_px(size->width);
      geometry.min_height = round_px(size->height);
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry,
                                  size ? GDK_HINT_MIN_SIZE : static_cast<GdkWindowHints>(0));
    return {};
  });
}

Result<void> WindowImpl::set_position(LogicalPosition position) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    gtk_window_move(w, round_px(position.x), round_px(position.y));
    return {};
  });
}

Result<void> WindowImpl::center() {
  return with_window([](GtkWindow* w) -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
      return {};
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
  });
}

Result<PhysicalSize> WindowImpl::inner_size() {
  return with_window([](GtkWindow* w) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return PhysicalSize{width * scale, height * scale};
  });
}

Result<PhysicalSize> WindowImpl::outer_size() {
  return with_window([](GtkWindow* w) -> Result<PhysicalSize> {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalSize{frame.width * scale, frame.height * scale};
    }
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return PhysicalSize{width * scale, height * scale};
  });
}

Result<PhysicalPosition> WindowImpl::outer_position() {
  return with_window([](GtkWindow* w) -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<double> WindowImpl::scale_factor() {
  return with_window([](GtkWindow* w) -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  });
}

Result<Theme> WindowImpl::theme() {
  return with_window([this](GtkWindow* w) -> Result<Theme> {
    if (theme_)
      return *theme_;
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    const std::string theme_name = name ? name : "";
    g_free(name);
    const char* variable = g_getenv("GTK_THEME");
    const bool dark =
        theme_is_dark(variable ? std::optional<std::string_view>(variable) : std::nullopt,
                      theme_name, prefer_dark != FALSE);
    return dark ? Theme::kDark : Theme::kLight;
  });
}

Result<void> WindowImpl::set_theme(std::optional<Theme> theme) {
  return with_window([&](GtkWindow*) -> Result<void> {
    // GTK 3 has one theme per process; the request is kept for the pages and theme().
    theme_ = theme;
    return {};
  });
}

Result<void> WindowImpl::set_background_color(Rgba color) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    if (!css_) {
      css_ = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)),
                                     GTK_STYLE_PROVIDER(css_),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    const std::string css = "window { background-color: rgba(" + std::to_string(color.red) + "," +
                            std::to_string(color.green) + "," + std::to_string(color.blue) + "," +
                            std::to_string(color.alpha / 255.0) + "); }";
    gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
    return {};
  });
}

Result<void> WindowImpl::set_effect(std::optional<BackdropEffect> effect) {
  return with_window([&](GtkWindow*) -> Result<void> {
    // X11 has no backdrop materials: the request is recorded, the window draws as it is.
    effect_ = effect;
    return {};
  });
}

Result<void> WindowImpl::set_always_on_top(bool on_top) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    gtk_window_set_keep_above(w, on_top);
    return {};
  });
}

Result<bool> WindowImpl::is_maximized() {
  return with_window([](GtkWindow* w) -> Result<bool> { return gtk_window_is_maximized(w) != 0; });
}

Result<bool> WindowImpl::is_fullscreen() {
  return with_window([](GtkWindow* w) -> Result<bool> {
    GdkWindow* drawn = gtk_widget_get_window(GTK_WIDGET(w));
    return drawn != nullptr && (gdk_window_get_state(drawn) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

Result<void> WindowImpl::set_maximized(bool maximized) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    if (maximized)
      gtk_window_maximize(w);
    else
      gtk_window_unmaximize(w);
    return {};
  });
}

Result<void> WindowImpl::set_fullscreen(bool fullscreen) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    if (fullscreen)
      gtk_window_fullscreen(w);
    else
      gtk_window_unfullscreen(w);
    return {};
  });
}

Result<void> WindowImpl::set_ignore_cursor(bool ignore) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    cairo_region_t* empty = ignore ? cairo_region_create() : nullptr;
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w), empty);
    if (empty)
      cairo_region_destroy(empty);
    return {};
  });
}

Result<void> WindowImpl::set_drawn_parts(const std::vector<LogicalBounds>& parts) {
  return with_window([&](GtkWindow* w) -> Result<void> {
    cairo_region_t* region = parts.empty() ? nullptr : cairo_region_create();
    for (const LogicalBounds& part : parts) {
      // Whole pixels that cover the part, so that no edge of what it draws is cut off.
      const int left = static_cast<int>(std::floor(part.position.x));
      const int top = static_cast<int>(std::floor(part.position.y));
      const int right = static_cast<int>(std::ceil(part.position.x + part.size.width));
      const int bottom = static_cast<int>(std::ceil(part.position.y + part.size.height));
      const cairo_rectangle_int_t pixels{left, top, right - left, bottom - top};
      cairo_region_union_rectangle(region, &pixels);
    }
    gtk_widget_shape_combine_region(GTK_WIDGET(w), region);
    if (region)
      cairo_region_destroy(region);
    return {};
  });
}

Result<bool> WindowImpl::shows_through() {
  return with_window([this](GtkWindow*) -> Result<bool> { return shows_through_; });
}

Result<void> WindowImpl::set_badge_count(std::optional<std::uint32_t> count) {
  return with_window([&](GtkWindow*) -> Result<void> {
    // X11 window managers show no count on a window: it is kept, the window draws as it is.
    badge_count_ = count;
    return {};
  });
}

Result<std::unique_ptr<NativeWebview>> WindowImpl::add_child_webview(const WebviewOptions& options,
                                                                     WebviewCallbacks callbacks) {
  return backend_.on_main([&]() -> Result<std::unique_ptr<NativeWebview>> {
    if (!window_)
      return fail(closed("window", label_));
    auto child = std::make_unique<WebviewImpl>(backend_, options, std::move(callbacks));
    (void)child->set_bounds(options.bounds);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), child->widget());
    gtk_widget_show(child->widget());
    child->start(options.url);
    return child;
  });
}

GtkWidget* find_window_widget(const std::string& label) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr && found == nullptr; window = window->next) {
    const auto* own =
        static_cast<const char*>(g_object_get_data(G_OBJECT(window->data), kWindowLabelKey));
    if (own != nullptr && label == own)
      found = GTK_WIDGET(window->data);
  }
  g_list_free(windows);
  return found;
}

}  // namespace tellune::framework::gtk
