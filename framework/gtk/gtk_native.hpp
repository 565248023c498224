#pragma once

// The native windows and web views of the GTK backend. Not for application code.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "framework/backend.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace tellune::framework::gtk {

class WebviewImpl : public NativeWebview {
 public:
  // Builds the web view; it is not placed in a container yet. A window's own web view
  // (`window_view`) shares the page process of the first window of its data folder still open,
  // or of the folder's processes started ahead (GtkBackend::start_web_processes).
  WebviewImpl(GtkBackend& backend, const WebviewOptions& options, WebviewCallbacks callbacks,
              bool window_view = false);
  ~WebviewImpl() override;

  GtkWidget* widget() const { return widget_; }
  // Starts loading the first page once the web view sits in its window.
  void start(const std::string& url);

  Result<std::string> url() override;
  Result<bool> is_loading() override;
  Result<bool> page_ended() override;
  Result<void> navigate(const std::string& url) override;
  Result<void> reload() override;
  Result<void> eval(const std::string& script, ScriptWorld world) override;
  void evaluate(const std::string& script, ScriptWorld world,
                std::function<void(Result<std::string>)> done) override;
  Result<void> deliver_event(const std::string& message) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> focus() override;
  Result<void> close() override;
  Result<void> set_bounds(const LogicalBounds& bounds) override;
  Result<LogicalBounds> bounds() override;
  Result<void> set_background_color(Rgba color) override;

 private:
  static void on_destroy(GtkWidget* widget, WebviewImpl* self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, WebviewImpl* self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WebviewImpl* self);
  static void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               WebviewImpl* self);
  // The bridge's messages: from the page's own world (through the relay) and from the
  // application's isolated world.
  static gboolean on_page_message(WebKitUserContentManager* manager, JSCValue* message,
                                  WebKitScriptMessageReply* reply, WebviewImpl* self);
  static gboolean on_app_message(WebKitUserContentManager* manager, JSCValue* message,
                                 WebKitScriptMessageReply* reply, WebviewImpl* self);
  void receive(ScriptWorld world, JSCValue* message, WebKitScriptMessageReply* reply);
  // The address of the document that runs in the view now.
  std::string current_document_uri() const;
  static gboolean on_person_input(GtkWidget* widget, GdkEvent* event, WebviewImpl* self);
  // Runs `op` on the main thread while the widget lives.
  template <typename F>
  Result<void> with_widget(F op);
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(widget_); }
  void place(const LogicalBounds& bounds);

  GtkBackend& backend_;
  std::string label_;
  WebviewCallbacks callbacks_;
  // A window's own web view with a data folder, which joins the page process of the others.
  bool shares_process_ = false;
  GtkWidget* widget_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  LogicalBounds bounds_;
  // The address of the last document whose load committed.
  std::string committed_uri_;
  // Set when the page's web process ends; a load started afterwards runs in a new one.
  bool page_ended_ = false;
};

class WindowImpl : public NativeWindow {
 public:
  WindowImpl(GtkBackend& backend, const WindowOptions& options,
             std::function<void(const WindowEvent&)> events, WebviewCallbacks webview_callbacks);
  ~WindowImpl() override;

  NativeWebview& webview() override { return webview_; }
  Result<std::string> title() override;
  Result<void> set_title(const std::string& title) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> focus() override;
  Result<void> unminimize() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<void> close() override;
  Result<void> destroy() override;
  Result<void> set_size(LogicalSize size) override;
  Result<void> set_min_size(std::optional<LogicalSize> size) override;
  Result<void> set_position(LogicalPosition position) override;
  Result<void> center() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<Theme> theme() override;
  Result<void> set_theme(std::optional<Theme> theme) override;
  Result<void> set_background_color(Rgba color) override;
  Result<void> set_effect(std::optional<BackdropEffect> effect) override;
  Result<void> set_always_on_top(bool on_top) override;
  Result<bool> is_maximized() override;
  Result<bool> is_fullscreen() override;
  Result<void> set_maximized(bool maximized) override;
  Result<void> set_fullscreen(bool fullscreen) override;
  Result<void> set_ignore_cursor(bool ignore) override;
  Result<void> set_drawn_parts(const std::vector<LogicalBounds>& parts) override;
  Result<bool> shows_through() override;
  Result<void> set_badge_count(std::optional<std::uint32_t> count) override;
  Result<std::unique_ptr<NativeWebview>> add_child_webview(const WebviewOptions& options,
                                                           WebviewCallbacks callbacks) override;

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, WindowImpl* self);
  static void on_destroy(GtkWidget* widget, WindowImpl* self);
  static gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, WindowImpl* self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, WindowImpl* self);
  static void on_scale(GObject* object, GParamSpec* spec, WindowImpl* self);
  static void on_realize(GtkWidget* widget, WindowImpl* self);
  // Files dragged onto the window's web view become DragDrop events instead of a navigation.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, WindowImpl* self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time,
                            WindowImpl* self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, WindowImpl* self);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* data, guint info, guint time, WindowImpl* self);
  PhysicalPosition physical(gint x, gint y) const;
  template <typename F>
  auto with_window(F op) -> decltype(op(static_cast<GtkWindow*>(nullptr)));
  void apply_options(const WindowOptions& options);
  static void fix_size(GtkWindow* window, LogicalSize size);

  GtkBackend& backend_;
  std::string label_;
  std::function<void(const WindowEvent&)> events_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  WebviewImpl webview_;
  std::optional<Theme> theme_;
  std::optional<BackdropEffect> effect_;
  std::optional<std::uint32_t> badge_count_;
  int last_scale_ = 1;
  // A window the person may not resize keeps the size the program gives it.
  bool fixed_size_ = false;
  // What the window manager may do to the window besides its usual functions.
  bool minimizable_ = true;
  bool maximizable_ = true;
  bool dragging_files_ = false;
  bool awaiting_drop_ = false;
  // Transparent on an RGBA visual, with a compositor to blend it.
  bool shows_through_ = false;
};

}  // namespace tellune::framework::gtk
