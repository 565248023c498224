#include "framework/headless/headless_backend.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/blocking_call.hpp"

namespace tellune::framework::headless {
namespace json = boost::json;

namespace {

// Work of the event loop, which may not wait, as on a window system's main loop.
template <typename Task>
void run_main_task(Task& task) {
  const async::ScopedDisallowBlocking loop;
  task();
}

}  // namespace

// A native web view is a label in the backend's tables; it knows nothing else.
class HeadlessBackend::View : public NativeWebview {
 public:
  View(HeadlessBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}

  Result<std::string> url() override {
    return read([](const WebviewRecord& r) { return r.url; });
  }
  // Pages load at once here.
  Result<bool> is_loading() override {
    return read([](const WebviewRecord&) { return false; });
  }
  // No process runs a page here.
  Result<bool> page_ended() override {
    return read([](const WebviewRecord&) { return false; });
  }
  Result<void> navigate(const std::string& url) override {
    if (auto open = check(); !open)
      return open;
    backend_.on_main([&b = backend_, label = label_, url] { b.navigate(label, url); });
    return {};
  }
  Result<void> reload() override {
    auto url = this->url();
    if (!url)
      return fail(url.error());
    return navigate(*url);
  }
  Result<void> eval(const std::string& script, ScriptWorld world) override {
    if (auto open = check(); !open)
      return open;
    backend_.on_main([&b = backend_, label = label_, script, world] {
      b.evaluate(label, script, world, nullptr);
    });
    return {};
  }
  void evaluate(const std::string& script, ScriptWorld world,
                std::function<void(Result<std::string>)> done) override {
    backend_.on_main([&b = backend_, label = label_, script, world, done = std::move(done)] {
      b.evaluate(label, script, world, done);
    });
  }
  Result<void> deliver_event(const std::string& message) override {
    if (auto open = check(); !open)
      return open;
    backend_.deliver(label_, message);
    return {};
  }
  Result<void> show() override {
    return change([](WebviewRecord& r) { r.visible = true; });
  }
  Result<void> hide() override {
    return change([](WebviewRecord& r) { r.visible = false; });
  }
  Result<void> focus() override { return check(); }
  Result<void> close() override {
    return change([](WebviewRecord& r) { r.closed = true; });
  }
  Result<void> set_bounds(const LogicalBounds& bounds) override {
    return change([&](WebviewRecord& r) { r.bounds = bounds; });
  }
  Result<LogicalBounds> bounds() override {
    return read([](const WebviewRecord& r) { return r.bounds; });
  }
  Result<void> set_background_color(Rgba color) override {
    return change([&](WebviewRecord& r) { r.background = color; });
  }

 private:
  Result<void> check() {
    return change([](WebviewRecord&) {});
  }
  template <typename F>
  Result<void> change(F f) {
    std::lock_guard lock(backend_.mutex_);
    auto it = backend_.views_.find(label_);
    if (it == backend_.views_.end() || it->second.record.closed)
      return fail("The web view " + label_ + " is closed.");
    f(it->second.record);
    return {};
  }
  template <typename F>
  auto read(F f) -> Result<decltype(f(std::declval<const WebviewRecord&>()))> {
    std::lock_guard lock(backend_.mutex_);
    auto it = backend_.views_.find(label_);
    if (it == backend_.views_.end() || it->second.record.closed)
      return fail("The web view " + label_ + " is closed.");
    return f(it->second.record);
  }

  HeadlessBackend& backend_;
  std::string label_;
};

class HeadlessBackend::Window : public NativeWindow {
 public:
  Window(HeadlessBackend& backend, std::string label)
      : backend_(backend), label_(label), view_(backend, std::move(label)) {}

  NativeWebview& webview() override { return view_; }
  Result<std::string> title() override {
    return read([](const WindowRecord& r) { return r.title; });
  }
  Result<void> set_title(const std::string& title) override {
    return change([&](WindowRecord& r) { r.title = title; });
  }
  Result<void> show() override {
    return change([](WindowRecord& r) { r.visible = true; });
  }
  Result<void> hide() override {
    return change([](WindowRecord& r) {
      r.visible = false;
      r.focused = false;
    });
  }
  Result<void> focus() override {
    return change([](WindowRecord& r) {
      r.visible = true;
      r.focused = true;
    });
  }
  Result<void> unminimize() override {
    return change([](WindowRecord& r) { r.minimized = false; });
  }
  Result<bool> is_visible() override {
    return read([](const WindowRecord& r) { return r.visible; });
  }
  Result<bool> is_focused() override {
    return read([](const WindowRecord& r) { return r.focused; });
  }
  Result<void> close() override {
    if (auto open = check(); !open)
      return open;
    backend_.on_main([&b = backend_, label = label_] { b.raise(label, CloseRequested{}); });
    return {};
  }
  Result<void> destroy() override {
    if (auto open = check(); !open)
      return open;
    backend_.on_main([&b = backend_, label = label_] { b.destroy_window(label); });
    return {};
  }
  Result<void> set_size(LogicalSize size) override {
    return change([&](WindowRecord& r) { r.size = size; });
  }
  Result<void> set_min_size(std::optional<LogicalSize> size) override {
    return change([&](WindowRecord& r) { r.min_size = size; });
  }
  Result<void> set_position(LogicalPosition position) override {
    return change([&](WindowRecord& r) { r.position = position; });
  }
  Result<void> center() override {
    std::optional<Monitor> monitor;
    {
      std::lock_guard lock(backend_.mutex_);
      monitor = backend_.monitor_;
    }
    return change([&](WindowRecord& r) {
      if (!monitor)
        return;
      const double scale = monitor->scale_factor;
      r.position = LogicalPosition{
          monitor->position.x / scale + (monitor->size.width / scale - r.size.width) / 2,
          monitor->position.y / scale + (monitor->size.height / scale - r.size.height) / 2};
    });
  }
  Result<PhysicalSize> inner_size() override {
    const double scale = current_scale();
    return read([&](const WindowRecord& r) {
      return PhysicalSize{static_cast<int>(r.size.width * scale),
                          static_cast<int>(r.size.height * scale)};
    });
  }
  Result<PhysicalSize> outer_size() override { return inner_size(); }
  Result<PhysicalPosition> outer_position() override {
    const double scale = current_scale();
    return read([&](const WindowRecord& r) {
      const LogicalPosition p = r.position.value_or(LogicalPosition{});
      return PhysicalPosition{static_cast<int>(p.x * scale), static_cast<int>(p.y * scale)};
    });
  }
  Result<double> scale_factor() override {
    if (auto open = check(); !open)
      return fail(open.error());
    return current_scale();
  }
  Result<Theme> theme() override {
    return read([](const WindowRecord& r) { return r.theme.value_or(Theme::kLight); });
  }
  Result<void> set_theme(std::optional<Theme> theme) override {
    return change([&](WindowRecord& r) { r.theme = theme; });
  }
  Result<void> set_background_color(Rgba color) override {
    return change([&](WindowRecord& r) { r.background = color; });
  }
  Result<void> set_effect(std::optional<BackdropEffect> effect) override {
    return change([&](WindowRecord& r) { r.effect = effect; });
  }
  Result<void> set_always_on_top(bool on_top) override {
    return change([&](WindowRecord& r) { r.always_on_top = on_top; });
  }
  Result<bool> is_maximized() override {
    return read([](const WindowRecord& r) { return r.maximized; });
  }
  Result<bool> is_fullscreen() override {
    return read([](const WindowRecord& r) { return r.fullscreen; });
  }
  Result<void> set_maximized(bool maximized) override {
    return change([&](WindowRecord& r) { r.maximized = maximized; });
  }
  Result<void> set_fullscreen(bool fullscreen) override {
    return change([&](WindowRecord& r) { r.fullscreen = fullscreen; });
  }
  Result<void> set_ignore_cursor(bool ignore) override {
    return change([&](WindowRecord& r) { r.ignore_cursor = ignore; });
  }
  Result<void> set_drawn_parts(const std::vector<LogicalBounds>& parts) override {
    return change([&](WindowRecord& r) { r.drawn_parts = parts; });
  }
  // Nothing here draws: a transparent window counts as blended.
  Result<bool> shows_through() override {
    return read([](const WindowRecord& r) { return r.options.transparent; });
  }
  Result<void> set_badge_count(std::optional<std::uint32_t> count) override {
    return change([&](WindowRecord& r) { r.badge_count = count; });
  }
  Result<std::unique_ptr<NativeWebview>> add_child_webview(const WebviewOptions& options,
                                                           WebviewCallbacks callbacks) override {
    if (auto open = check(); !open)
      return fail(open.error());
    {
      std::lock_guard lock(backend_.mutex_);
      WebviewRecord record;
      record.label = options.label;
      record.window_label = label_;
      record.is_window_webview = false;
      record.init_scripts = options.init_scripts;
      record.isolated_scripts = options.isolated_scripts;
      record.data_dir = options.data_dir;
      record.background = options.background;
      record.bounds = options.bounds;
      backend_.views_.insert_or_assign(options.label,
                                       ViewEntry{std::move(record), std::move(callbacks)});
    }
    auto view = std::make_unique<View>(backend_, options.label);
    if (!options.url.empty())
      (void)view->navigate(options.url);
    return view;
  }

 private:
  double current_scale() {
    std::lock_guard lock(backend_.mutex_);
    return backend_.monitor_ ? backend_.monitor_->scale_factor : 1.0;
  }
  Result<void> check() {
    return change([](WindowRecord&) {});
  }
  template <typename F>
  Result<void> change(F f) {
    std::lock_guard lock(backend_.mutex_);
    auto it = backend_.windows_.find(label_);
    if (it == backend_.windows_.end() || it->second.record.destroyed)
      return fail("The window " + label_ + " is closed.");
    f(it->second.record);
    return {};
  }
  template <typename F>
  auto read(F f) -> Result<decltype(f(std::declval<const WindowRecord&>()))> {
    std::lock_guard lock(backend_.mutex_);
    auto it = backend_.windows_.find(label_);
    if (it == backend_.windows_.end() || it->second.record.destroyed)
      return fail("The window " + label_ + " is closed.");
    return f(it->second.record);
  }

  HeadlessBackend& backend_;
  std::string label_;
  View view_;
};

HeadlessBackend::HeadlessBackend() : main_thread_(std::this_thread::get_id()) {}

HeadlessBackend::~HeadlessBackend() = default;

Result<std::unique_ptr<NativeWindow>> HeadlessBackend::create_window(
    const WindowOptions& options, std::function<void(const WindowEvent&)> window_events,
    WebviewCallbacks webview_callbacks) {
  const std::string& label = options.webview.label;
  {
    std::lock_guard lock(mutex_);
    WindowRecord window{.label = label,
                        .options = options,
                        .title = options.title,
                        .visible = options.visible,
                        .focused = options.visible && options.focused,
                        .size = options.inner_size.value_or(LogicalSize{800, 600}),
                        .min_size = options.min_inner_size,
                        .position = options.position,
                        .theme = options.theme,
                        .background = options.background,
                        .effect = options.effect,
                        .always_on_top = options.always_on_top,
                        .maximized = options.maximized,
                        .fullscreen = options.fullscreen,
                        .badge_count = std::nullopt,
                        .drawn_parts = {}};
    windows_.insert_or_assign(label, WindowEntry{std::move(window), std::move(window_events)});
    WebviewRecord view;
    view.label = label;
    view.window_label = label;
    view.init_scripts = options.webview.init_scripts;
    view.isolated_scripts = options.webview.isolated_scripts;
    view.data_dir = options.webview.data_dir;
    view.background = options.webview.background;
    // As a web engine gives a loading view's address before its load has begun.
    view.url = options.webview.url;
    views_.insert_or_assign(label, ViewEntry{std::move(view), std::move(webview_callbacks)});
  }
  auto window = std::make_unique<Window>(*this, label);
  if (options.center)
    (void)window->center();
  // A real window's first page loads once its creator has the window in hand, so its load is
  // reported from the event loop; the page itself is there at once for those who read it.
  if (!options.webview.url.empty())
    on_main([this, label, url = options.webview.url] { navigate(label, url, true); });
  return window;
}

Result<std::optional<Monitor>> HeadlessBackend::primary_monitor() {
  std::lock_guard lock(mutex_);
  return monitor_;
}

Result<std::optional<Monitor>> HeadlessBackend::monitor_from_point(PhysicalPosition point) {
  std::lock_guard lock(mutex_);
  std::vector<Monitor> all = other_monitors_;
  if (monitor_)
    all.insert(all.begin(), *monitor_);
  for (const Monitor& monitor : all) {
    if (contains(monitor, point))
      return std::optional<Monitor>(monitor);
  }
  return std::optional<Monitor>();
}

Result<PhysicalPosition> HeadlessBackend::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void HeadlessBackend::post_delayed(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    timers_.push_back(Timer{std::chrono::steady_clock::now() + delay, std::move(task)});
  }
  wake_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

void HeadlessBackend::on_main(std::function<void()> task) {
  if (on_main_thread())
    task();
  else
    post(std::move(task));
}

std::function<void()> HeadlessBackend::next_task(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      return task;
    }
    const auto now = std::chrono::steady_clock::now();
    auto due = std::ranges::min_element(timers_, {}, &Timer::due);
    if (due != timers_.end() && due->due <= now) {
      auto task = std::move(due->task);
      timers_.erase(due);
      return task;
    }
    if (now >= deadline || exit_code_)
      return nullptr;
    auto wait_until = deadline;
    if (due != timers_.end())
      wait_until = std::min(wait_until, due->due);
    wake_.wait_until(lock, wait_until);
  }
}

int HeadlessBackend::run() {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  while (auto task = next_task(std::chrono::steady_clock::time_point::max()))
    run_main_task(task);
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  wake_.notify_all();
}

bool HeadlessBackend::pump_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  // Work on other threads can make `done` hold without queueing anything here, so it is asked
  // again every few milliseconds while the queue stays empty, not only after each task.
  constexpr auto kAskAgain = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (auto task = next_task(std::min(deadline, std::chrono::steady_clock::now() + kAskAgain))) {
      run_main_task(task);
      continue;
    }
    std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline || exit_code_)
      break;
  }
  return done();
}

void HeadlessBackend::pump() {
  while (auto task = next_task(std::chrono::steady_clock::now()))
    run_main_task(task);
}

std::optional<WindowRecord> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::nullopt : std::optional(it->second.record);
}

std::optional<WebviewRecord> HeadlessBackend::webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  return it == views_.end() ? std::nullopt : std::optional(it->second.record);
}

std::vector<NavigationRecord> HeadlessBackend::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

std::vector<EvalRecord> HeadlessBackend::evals() const {
  std::lock_guard lock(mutex_);
  return evals_;
}

std::vector<EventRecord> HeadlessBackend::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<int> HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessBackend::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

void HeadlessBackend::set_other_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  other_monitors_ = std::move(monitors);
}

void HeadlessBackend::set_cursor_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  cursor_ = position;
}

void HeadlessBackend::set_eval_responder(EvalResponder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void HeadlessBackend::minimize(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end())
    it->second.record.minimized = true;
}

void HeadlessBackend::raise(const std::string& label, const WindowEvent& event) {
  std::function<void(const WindowEvent&)> events;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.record.destroyed)
      return;
    events = it->second.events;
    if (const auto* focus = std::get_if<FocusChanged>(&event))
      it->second.record.focused = focus->focused;
  }
  events(event);
  if (const auto* close = std::get_if<CloseRequested>(&event); close && !*close->prevented)
    destroy_window(label);
}

void HeadlessBackend::destroy_window(const std::string& label) {
  std::function<void(const WindowEvent&)> events;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.record.destroyed)
      return;
    it->second.record.destroyed = true;
    it->second.record.visible = false;
    events = it->second.events;
    for (auto& [view_label, view] : views_) {
      if (view.record.window_label == label)
        view.record.closed = true;
    }
  }
  events(Destroyed{});
}

void HeadlessBackend::navigate(const std::string& label, const std::string& url,
                               bool report_later) {
  WebviewCallbacks callbacks;
  {
    std::lock_guard lock(mutex_);
    auto it = views_.find(label);
    if (it == views_.end() || it->second.record.closed)
      return;
    callbacks = it->second.callbacks;
  }
  const bool allowed = !callbacks.navigation || callbacks.navigation(url);
  {
    std::lock_guard lock(mutex_);
    navigations_.push_back(NavigationRecord{label, url, allowed});
    if (!allowed)
      return;
    views_.at(label).record.url = url;
  }
  if (!callbacks.page_load)
    return;
  auto report = [this, label, url, page_load = callbacks.page_load] {
    {
      std::lock_guard lock(mutex_);
      auto it = views_.find(label);
      if (it == views_.end() || it->second.record.closed || it->second.record.url != url)
        return;
    }
    page_load(url, PageLoadPhase::kStarted);
    page_load(url, PageLoadPhase::kFinished);
  };
  if (report_later)
    post(std::move(report));
  else
    report();
}

void HeadlessBackend::evaluate(const std::string& label, const std::string& script,
                               ScriptWorld world, std::function<void(Result<std::string>)> done) {
  EvalResponder responder;
  {
    std::lock_guard lock(mutex_);
    evals_.push_back(EvalRecord{label, script, world});
    responder = responder_;
  }
  std::optional<Result<std::string>> answer = std::string("null");
  if (responder)
    answer = responder(label, script);
  if (done && answer)
    done(std::move(*answer));
}

void HeadlessBackend::deliver(const std::string& label, const std::string& message) {
  json::value parsed = json::parse(message);
  std::lock_guard lock(mutex_);
  events_.push_back(
      EventRecord{label, std::string(parsed.at("event").as_string()), parsed.at("payload")});
}

bool HeadlessBackend::load(const std::string& label, const std::string& url) {
  navigate(label, url);
  auto view = webview(label);
  return view && view->url == url;
}

WebviewCallbacks HeadlessBackend::callbacks_of(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end() || it->second.record.closed)
    return {};
  return it->second.callbacks;
}

void HeadlessBackend::open_new_window(const std::string& label, const std::string& url) {
  if (WebviewCallbacks callbacks = callbacks_of(label); callbacks.new_window)
    callbacks.new_window(url);
}

void HeadlessBackend::person_input(const std::string& label) {
  if (WebviewCallbacks callbacks = callbacks_of(label); callbacks.person_input)
    callbacks.person_input();
}

Result<json::value> HeadlessBackend::invoke(const std::string& label, const std::string& name,
                                            const json::value& args,
                                            std::chrono::milliseconds timeout, ScriptWorld world) {
  WebviewCallbacks callbacks;
  std::string page_url;
  {
    std::lock_guard lock(mutex_);
    auto it = views_.find(label);
    if (it == views_.end() || it->second.record.closed)
      return fail("The web view " + label + " is closed.");
    callbacks = it->second.callbacks;
    page_url = it->second.record.url;
  }
  auto reply = std::make_shared<std::optional<std::string>>();
  const json::object message{{"id", 1}, {"name", name}, {"args", args}};
  auto call = [&] {
    callbacks.ipc(page_url, world, json::serialize(message),
                  [reply](std::string text) { *reply = std::move(text); });
  };
  run_main_task(call);
  if (!pump_until([&] { return reply->has_value(); }, timeout))
    return fail(ErrorKind::kTimeout, "The command " + name + " gave no reply in time.");
  const json::object answer = json::parse(**reply).as_object();
  if (answer.at("ok").as_bool())
    return answer.at("value");
  return fail(std::string(answer.at("error").as_string()));
}

}  // namespace tellune::framework::headless
