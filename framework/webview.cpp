#include "framework/webview.hpp"

#include "framework/app_core.hpp"
#include "framework/window.hpp"

namespace tellune::framework {

namespace {

template <typename Op>
auto with_native(const detail::WebviewRecord& record, Op op) -> decltype(op(*record.native)) {
  if (!record.alive || !record.native)
    return std::unexpected(detail::closed_webview(record.label));
  return op(*record.native);
}

}  // namespace

Webview::Webview(std::shared_ptr<detail::WebviewRecord> record) : record_(std::move(record)) {}

const std::string& Webview::label() const {
  return record_->label;
}
const std::string& Webview::window_label() const {
  return record_->window_label;
}
bool Webview::is_window_webview() const {
  return record_->is_window_webview;
}

std::optional<Window> Webview::window() const {
  auto core = record_->core.lock();
  if (!core)
    return std::nullopt;
  std::lock_guard lock(core->registry_mutex);
  auto it = core->windows.find(record_->window_label);
  if (it == core->windows.end() || !it->second->native)
    return std::nullopt;
  return Window(it->second);
}

Result<std::string> Webview::url() const {
  return with_native(*record_, [](NativeWebview& w) { return w.url(); });
}
Result<bool> Webview::is_loading() const {
  return with_native(*record_, [](NativeWebview& w) { return w.is_loading(); });
}
Result<bool> Webview::page_ended() const {
  return with_native(*record_, [](NativeWebview& w) { return w.page_ended(); });
}
Result<void> Webview::navigate(const std::string& url) const {
  return with_native(*record_, [&](NativeWebview& w) { return w.navigate(url); });
}
Result<void> Webview::reload() const {
  return with_native(*record_, [](NativeWebview& w) { return w.reload(); });
}
Result<void> Webview::eval(const std::string& script, ScriptWorld world) const {
  return with_native(*record_, [&](NativeWebview& w) { return w.eval(script, world); });
}

void Webview::evaluate(const std::string& script, std::chrono::milliseconds timeout,
                       std::function<void(Result<std::string>)> done, ScriptWorld world) const {
  auto core = record_->core.lock();
  if (!core || !record_->alive || !record_->native) {
    auto error = detail::closed_webview(record_->label);
    if (core)
      core->backend->post([done = std::move(done), error] { done(std::unexpected(error)); });
    return;
  }
  // Whichever comes first, the answer or the time-out, is the one `done` sees.
  struct Once {
    std::atomic<bool> fired = false;
    std::function<void(Result<std::string>)> done;
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  core->backend->post_delayed(timeout, [once] {
    if (!once->fired.exchange(true))
      once->done(fail("The page did not answer the script in time."));
  });
  record_->native->evaluate(script, world, [once](Result<std::string> answer) {
    if (!once->fired.exchange(true))
      once->done(std::move(answer));
  });
}

Result<void> Webview::show() const {
  return with_native(*record_, [](NativeWebview& w) { return w.show(); });
}
Result<void> Webview::hide() const {
  return with_native(*record_, [](NativeWebview& w) { return w.hide(); });
}
Result<void> Webview::focus() const {
  return with_native(*record_, [](NativeWebview& w) { return w.focus(); });
}

Result<void> Webview::close() const {
  if (record_->is_window_webview) {
    if (auto window = this->window())
      return window->destroy();
    return fail(detail::closed_webview(record_->label));
  }
  auto closed = with_native(*record_, [](NativeWebview& w) { return w.close(); });
  if (closed) {
    if (auto core = record_->core.lock())
      core->forget_webview(record_->label);
  }
  return closed;
}

Result<void> Webview::set_bounds(const LogicalBounds& bounds) const {
  return with_native(*record_, [&](NativeWebview& w) { return w.set_bounds(bounds); });
}
Result<LogicalBounds> Webview::bounds() const {
  return with_native(*record_, [](NativeWebview& w) { return w.bounds(); });
}
Result<void> Webview::set_background_color(Rgba color) const {
  return with_native(*record_, [&](NativeWebview& w) { return w.set_background_color(color); });
}

}  // namespace tellune::framework
