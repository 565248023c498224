#include "framework/window.hpp"

#include "framework/app_core.hpp"

namespace tellune::framework {

namespace {

// Runs `op` on the native window while the window exists.
template <typename Op>
auto with_native(const detail::WindowRecord& record, Op op) -> decltype(op(*record.native)) {
  if (!record.alive || !record.native)
    return std::unexpected(detail::closed_window(record.label));
  return op(*record.native);
}

}  // namespace

Window::Window(std::shared_ptr<detail::WindowRecord> record) : record_(std::move(record)) {}

const std::string& Window::label() const {
  return record_->label;
}

Webview Window::webview() const {
  return Webview(record_->webview);
}

Result<std::string> Window::title() const {
  return with_native(*record_, [](NativeWindow& w) { return w.title(); });
}
Result<void> Window::set_title(const std::string& title) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_title(title); });
}
Result<void> Window::show() const {
  return with_native(*record_, [](NativeWindow& w) { return w.show(); });
}
Result<void> Window::hide() const {
  return with_native(*record_, [](NativeWindow& w) { return w.hide(); });
}
Result<void> Window::focus() const {
  return with_native(*record_, [](NativeWindow& w) { return w.focus(); });
}
Result<void> Window::unminimize() const {
  return with_native(*record_, [](NativeWindow& w) { return w.unminimize(); });
}
Result<bool> Window::is_visible() const {
  return with_native(*record_, [](NativeWindow& w) { return w.is_visible(); });
}
Result<bool> Window::is_focused() const {
  return with_native(*record_, [](NativeWindow& w) { return w.is_focused(); });
}
Result<void> Window::close() const {
  return with_native(*record_, [](NativeWindow& w) { return w.close(); });
}
Result<void> Window::destroy() const {
  return with_native(*record_, [](NativeWindow& w) { return w.destroy(); });
}
Result<void> Window::set_size(LogicalSize size) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_size(size); });
}
Result<void> Window::set_min_size(std::optional<LogicalSize> size) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_min_size(size); });
}
Result<void> Window::set_position(LogicalPosition position) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_position(position); });
}
Result<void> Window::center() const {
  return with_native(*record_, [](NativeWindow& w) { return w.center(); });
}
Result<PhysicalSize> Window::inner_size() const {
  return with_native(*record_, [](NativeWindow& w) { return w.inner_size(); });
}
Result<PhysicalSize> Window::outer_size() const {
  return with_native(*record_, [](NativeWindow& w) { return w.outer_size(); });
}
Result<PhysicalPosition> Window::outer_position() const {
  return with_native(*record_, [](NativeWindow& w) { return w.outer_position(); });
}
Result<double> Window::scale_factor() const {
  return with_native(*record_, [](NativeWindow& w) { return w.scale_factor(); });
}
Result<Theme> Window::theme() const {
  return with_native(*record_, [](NativeWindow& w) { return w.theme(); });
}
Result<void> Window::set_theme(std::optional<Theme> theme) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_theme(theme); });
}
Result<void> Window::set_background_color(Rgba color) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_background_color(color); });
}
Result<void> Window::set_effect(std::optional<BackdropEffect> effect) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_effect(effect); });
}
Result<void> Window::set_always_on_top(bool on_top) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_always_on_top(on_top); });
}
Result<bool> Window::is_maximized() const {
  return with_native(*record_, [](NativeWindow& w) { return w.is_maximized(); });
}
Result<bool> Window::is_fullscreen() const {
  return with_native(*record_, [](NativeWindow& w) { return w.is_fullscreen(); });
}
Result<void> Window::set_maximized(bool maximized) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_maximized(maximized); });
}
Result<void> Window::set_fullscreen(bool fullscreen) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_fullscreen(fullscreen); });
}
Result<void> Window::set_ignore_cursor(bool ignore) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_ignore_cursor(ignore); });
}
Result<void> Window::set_drawn_parts(const std::vector<LogicalBounds>& parts) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_drawn_parts(parts); });
}
Result<bool> Window::shows_through() const {
  return with_native(*record_, [](NativeWindow& w) { return w.shows_through(); });
}
Result<void> Window::set_badge_count(std::optional<std::uint32_t> count) const {
  return with_native(*record_, [&](NativeWindow& w) { return w.set_badge_count(count); });
}

Result<Webview> Window::add_child_webview(WebviewOptions options) const {
  auto core = record_->core.lock();
  if (!core || !record_->alive || !record_->native)
    return fail(detail::closed_window(record_->label));
  const std::string label = options.label;
  if (label.empty())
    return fail("A web view needs a label.");
  auto child = std::make_shared<detail::WebviewRecord>();
  child->label = label;
  child->window_label = record_->label;
  child->is_window_webview = false;
  child->page_bridge = options.page_bridge;
  child->core = core;
  child->on_page_load = options.on_page_load;
  child->on_navigation = options.on_navigation;
  child->on_new_window = options.on_new_window;
  child->on_person_input = options.on_person_input;
  {
    std::lock_guard lock(core->registry_mutex);
    if (core->label_taken(label))
      return fail("A window or web view labelled " + label + " already exists.");
    core->webviews.emplace(label, child);
  }
  auto native = record_->native->add_child_webview(options, core->webview_callbacks(child));
  std::lock_guard lock(core->registry_mutex);
  if (!native) {
    core->webviews.erase(label);
    return fail(native.error());
  }
  child->child = std::move(*native);
  child->native = child->child.get();
  return Webview(child);
}

void Window::on_event(WindowEventHandler handler) const {
  std::lock_guard lock(record_->handlers_mutex);
  record_->handlers.push_back(std::move(handler));
}

}  // namespace tellune::framework
