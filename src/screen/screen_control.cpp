#include "src/screen/screen_control.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json/outside_value.hpp"
#include "framework/accelerator.hpp"
#include "framework/app_pages.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/app/plugins.hpp"
#include "src/screen/screen_actions.hpp"
#include "src/screen/screen_capture.hpp"

namespace tellune::screen {
namespace {

namespace asio = boost::asio;

constexpr char kOverlayTitle[] = "Tellune đang dùng màn hình này";
constexpr char kConsentTitle[] = "Cho phép agent dùng màn hình này?";
constexpr char kAllowButton[] = "Cho phép trong 1 giờ";
constexpr char kRefuseButton[] = "Không cho phép";
// Told whether the window is opaque, where a rounded corner would show its undrawn part.
constexpr char kOpaqueOverlayLayoutScript[] = "overlayLayout(true)";
constexpr char kBlendedOverlayLayoutScript[] = "overlayLayout(false)";
constexpr std::chrono::seconds kOverlayLayoutWait{10};
constexpr char kUnreadLayout[] = "The overlay page did not tell what it draws.";
// The tray's item that takes the screen back, named where the stop shortcut cannot be had.
constexpr char kTakeBackItem[] = "Lấy lại quyền điều khiển màn hình";
// The overlay page's address while another program holds the stop shortcut.
constexpr char kOverlayWithoutShortcut[] = "screen-overlay.html?stop=unavailable";

framework::Managed<ScreenState>& screen_state(const framework::App& app) {
  return app.state<ScreenState>();
}

std::shared_ptr<ScreenCapturer> screen_capturer(const framework::App& app) {
  return app.state<ScreenCaptures>().lock_ignoring_poison()->capturer;
}

// The stop shortcut as the dialog names it: "Ctrl+Alt+Escape".
std::string shortcut_text() {
  std::string text = kStopShortcut;
  constexpr std::string_view kCmdOrCtrl = "CmdOrCtrl";
  text.replace(text.find(kCmdOrCtrl), kCmdOrCtrl.size(), "Ctrl");
  return text;
}

// None where this session offers no global shortcuts.
std::shared_ptr<framework::GlobalShortcuts> global_shortcuts(const framework::App& app,
                                                             std::string* why) {
  framework::Managed<app::Plugins>* plugins = app.try_state<app::Plugins>();
  if (plugins == nullptr) {
    *why = "this application has no global shortcuts";
    return nullptr;
  }
  auto guard = plugins->lock_ignoring_poison();
  *why = guard->global_shortcuts_error;
  return guard->global_shortcuts;
}

// What the overlay page draws besides its frame, as window.overlayLayout in screen-overlay.js
// gives it: the frame's width and the label centred along the top edge, in logical pixels.
struct OverlayLayout {
  double edge = 0;
  double label_top = 0;
  double label_width = 0;
  double label_height = 0;
};

std::optional<OverlayLayout> read_overlay_layout(const std::string& text) {
  const Result<boost::json::value> parsed = json::read_outside_value(text);
  const boost::json::array* numbers = parsed ? parsed->if_array() : nullptr;
  if (numbers == nullptr || numbers->size() != 4 ||
      std::ranges::any_of(*numbers, [](const auto& n) { return !n.is_number(); }))
    return std::nullopt;
  return OverlayLayout{(*numbers)[0].to_number<double>(), (*numbers)[1].to_number<double>(),
                       (*numbers)[2].to_number<double>(), (*numbers)[3].to_number<double>()};
}

// The overlay's window and page as they were last seen; touched on the main thread only.
struct OverlayFit {
  std::optional<OverlayLayout> page;
  std::optional<framework::LogicalSize> window;
};

// Where no compositor blends the clear overlay into the screen, every pixel of it would hide
// what lies beneath, for the person and for the agent's captures alike: the window is cut
// down to the frame's four edges and the label, once both its size and its page are known.
void cut_overlay(const framework::Window& window, const OverlayFit& fit) {
  if (!fit.page || !fit.window)
    return;
  const OverlayLayout& page = *fit.page;
  const double width = fit.window->width;
  const double height = fit.window->height;
  const std::vector<framework::LogicalBounds> parts = {
      {{0, 0}, {width, page.edge}},
      {{0, height - page.edge}, {width, page.edge}},
      {{0, 0}, {page.edge, height}},
      {{width - page.edge, 0}, {page.edge, height}},
      {{(width - page.label_width) / 2, page.label_top}, {page.label_width, page.label_height}},
  };
  if (Result<void> cut = window.set_drawn_parts(parts); !cut)
    std::fprintf(stderr, "screen outline: %s\n", cut.error().message.c_str());
}

std::optional<framework::Window> overlay_window(const framework::WeakApp& weak) {
  const std::optional<framework::App> app = weak.lock();
  return app ? app->window(kOverlayLabel) : std::nullopt;
}

void read_overlay_page(const framework::WeakApp& weak, std::shared_ptr<OverlayFit> fit) {
  const std::optional<framework::Window> window = overlay_window(weak);
  if (!window)
    return;
  const bool blended = window->shows_through().value_or(false);
  window->webview().evaluate(blended ? kBlendedOverlayLayoutScript : kOpaqueOverlayLayoutScript,
                             kOverlayLayoutWait, [weak, fit](Result<std::string> answer) {
                               const std::optional<framework::Window> window = overlay_window(weak);
                               if (!window)
                                 return;
                               if (!answer) {
                                 std::fprintf(stderr, "screen outline: %s\n",
                                              answer.error().message.c_str());
                                 return;
                               }
                               fit->page = read_overlay_layout(*answer);
                               if (!fit->page)
                                 std::fprintf(stderr, "screen outline: %s\n", kUnreadLayout);
                               cut_overlay(*window, *fit);
                             });
}

void on_overlay_resized(const framework::WeakApp& weak, OverlayFit& fit,
                        const framework::WindowEvent& event) {
  const auto* resized = std::get_if<framework::Resized>(&event);
  const std::optional<framework::Window> window = resized ? overlay_window(weak) : std::nullopt;
  if (!window)
    return;
  const double scale = window->scale_factor().value_or(1.0);
  fit.window = framework::LogicalSize{resized->size.width / scale, resized->size.height / scale};
  cut_overlay(*window, fit);
}

framework::WindowOptions overlay_options(bool shortcut_works) {
  framework::WindowOptions options;
  options.title = kOverlayTitle;
  options.maximized = true;
  options.transparent = true;
  options.decorations = false;
  options.always_on_top = true;
  options.always_on_bottom = false;
  options.focused = false;
  options.skip_taskbar = true;
  options.shadow = false;
  options.webview.label = kOverlayLabel;
  options.webview.url =
      framework::app_page_url(shortcut_works ? "screen-overlay.html" : kOverlayWithoutShortcut);
  options.webview.transparent = true;
  options.webview.focused = false;
  return options;
}

// Stops the action running, if any, without waiting for the rest of the take-back.
void stop_screen_actions(const framework::App& app) {
  ++screen_state(app).lock_ignoring_poison()->take_backs;
}

// Registers the stop shortcut unless it is registered already; false when it cannot be (no
// shortcuts here, another program holds it), with the reason on standard error when `tell`.
bool register_stop_shortcut(const framework::App& app, bool tell = true) {
  const Result<framework::Accelerator> accelerator = framework::parse_accelerator(kStopShortcut);
  if (!accelerator)
    return false;
  std::string why;
  const std::shared_ptr<framework::GlobalShortcuts> shortcuts = global_shortcuts(app, &why);
  if (!shortcuts) {
    if (tell)
      std::fprintf(stderr, "screen stop shortcut: %s\n", why.c_str());
    return false;
  }
  if (shortcuts->is_registered(*accelerator))
    return true;
  // Weak: the shortcuts belong to the application, which must not own itself through them.
  const framework::WeakApp weak = app.weak();
  const Result<void> registered = shortcuts->register_shortcut(
      *accelerator,
      [weak](framework::KeyState state) {
        if (state != framework::KeyState::kPressed)
          return;
        const std::optional<framework::App> app = weak.lock();
        if (!app)
          return;
        // At once, on the shortcut's own thread: a busy main thread must not let the action
        // run on.
        stop_screen_actions(*app);
        app->run_on_main([weak] {
          if (const std::optional<framework::App> app = weak.lock())
            take_back_screen(*app);
        });
      },
      // Whatever the agent holds down besides (a Shift of its key combination), the person's
      // stop must still stop it.
      framework::OtherModifiers::kAllowed);
  if (!registered && tell)
    std::fprintf(stderr, "screen stop shortcut: %s\n", registered.error().message.c_str());
  return registered.has_value();
}

// What the stop shortcut can do: it works when registered already or free (a free one is
// registered and given back at once, so that asking leaves things as they were).
StopShortcut stop_shortcut_state(const framework::App& app) {
  const Result<framework::Accelerator> accelerator = framework::parse_accelerator(kStopShortcut);
  std::string why;
  const std::shared_ptr<framework::GlobalShortcuts> shortcuts = global_shortcuts(app, &why);
  if (!accelerator || !shortcuts)
    return StopShortcut::kNotHere;
  if (shortcuts->is_registered(*accelerator))
    return StopShortcut::kWorks;
  if (!register_stop_shortcut(app, false))
    return StopShortcut::kHeld;
  (void)shortcuts->unregister(*accelerator);
  return StopShortcut::kWorks;
}

// The person's answer to the screen consent, for every call waiting for it. An allow grants
// only while some call still waits for it: allowed after every call that asked was cancelled, it
// would grant a request that no longer stands.
void answer_screen_consent(const framework::App& app, bool allowed) {
  std::vector<async::OneshotSender<bool>> waiting;
  {
    auto state = screen_state(app).lock_ignoring_poison();
    state->asking = false;
    waiting = std::exchange(state->waiting, {});
  }
  bool heard = false;
  for (async::OneshotSender<bool>& call : waiting)
    heard = std::move(call).send(allowed) || heard;
  if (allowed && heard)
    grant_screen_until(app, Clock::now() + kGrantLength);
}

// Runs a blocking screen job on the pool; its own failure (a panic, a shutdown) is "io".
template <typename Job>
asio::awaitable<Result<boost::json::value>> on_blocking_pool(framework::App app, Job job) {
  co_return co_await app::run_blocking_job(std::move(app), std::move(job));
}

// Set when the call stops waiting for its action: it was cancelled, or its task destroyed.
struct WithdrawnOnLeave {
  std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);
  WithdrawnOnLeave() = default;
  WithdrawnOnLeave(const WithdrawnOnLeave&) = delete;
  WithdrawnOnLeave& operator=(const WithdrawnOnLeave&) = delete;
  ~WithdrawnOnLeave() { withdrawn->store(true); }
};

asio::awaitable<Result<boost::json::value>> act(framework::App app,
                                                const boost::json::object& args) {
  const boost::json::value* value = args.if_contains("action");
  Result<Action> action = read_screen_action(value ? *value : boost::json::value());
  if (!action) {
    co_return fail(ErrorKind::kDenied,
                   "This app does not know that action: " + action.error().message);
  }
  if (app::consent_awaiting(app))
    co_return fail(ErrorKind::kDenied, kPersonAnswering);
  const WithdrawnOnLeave call;
  const std::uint64_t take_backs = screen_state(app).lock_ignoring_poison()->take_backs;
  StopCheck stopped = [weak = app.weak(), withdrawn = call.withdrawn, take_backs,
                       answering = app::consent_awaiting_check(app)] {
    const std::optional<framework::App> app = weak.lock();
    return !app || withdrawn->load() || answering() ||
           screen_state(*app).lock_ignoring_poison()->take_backs != take_backs;
  };
  // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  auto job = [action = std::move(*action), stopped = std::move(stopped),
              answering = app::consent_awaiting_check(app)]() -> Result<boost::json::value> {
    Result<void> done = perform_screen_action(action, platform::open_input, stopped);
    // Stopped for a question to the person: the agent is told why, and that it is for now.
    if (!done && done.error().message == kStoppedAction && answering())
      return fail(ErrorKind::kDenied, kPersonAnswering);
    if (!done)
      return fail(done.error());
    return boost::json::object{};
  };
  co_return co_await on_blocking_pool(app, std::move(job));
}

asio::awaitable<Result<boost::json::value>> capture(framework::App app) {
  auto job = [capturer = screen_capturer(app)]() -> Result<boost::json::value> {
    Result<boost::json::object> shot = capturer->capture();
    if (!shot)
      return fail(shot.error());
    return std::move(*shot);
  };
  co_return co_await on_blocking_pool(app, std::move(job));
}

}  // namespace

bool grant_active_at(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  return deadline && now < *deadline;
}

bool screen_grant_active(const framework::App& app) {
  const std::optional<Clock::time_point> deadline =
      screen_state(app).lock_ignoring_poison()->deadline;
  return grant_active_at(deadline, Clock::now());
}

void grant_screen_until(const framework::App& app, Clock::time_point deadline) {
  screen_state(app).lock_ignoring_poison()->deadline = deadline;
}

framework::ConsentDialog screen_consent_dialog(StopShortcut shortcut) {
  const std::string take_back = std::string(", nên hãy chọn “") + kTakeBackItem +
                                "” ở biểu tượng Tellune trên khay hệ thống để dừng.";
  std::string how_to_stop;
  switch (shortcut) {
    case StopShortcut::kWorks:
      how_to_stop = "nhấn " + shortcut_text() + " để dừng bất cứ lúc nào.";
      break;
    case StopShortcut::kHeld:
      how_to_stop = "phím " + shortcut_text() + " đang bị một chương trình khác giữ" + take_back;
      break;
    case StopShortcut::kNotHere:
      how_to_stop = "phím " + shortcut_text() + " không dùng được ở đây" + take_back;
      break;
  }
  return framework::ConsentDialog{
      .title = kConsentTitle,
      .text =
          "Agent của bạn muốn xem màn hình này và dùng chuột, bàn phím. Một khung viền sẽ "
          "hiện khi agent làm việc; " +
          how_to_stop,
      .kind = framework::MessageKind::kInfo,
      .allow_button = kAllowButton,
      .refuse_button = kRefuseButton,
  };
}

asio::awaitable<bool> ask_screen_consent(framework::App app) {
  auto [sender, receiver] = async::oneshot<bool>();
  bool first = false;
  {
    auto state = screen_state(app).lock_ignoring_poison();
    state->waiting.push_back(std::move(sender));
    first = !std::exchange(state->asking, true);
  }
  if (first) {
    // The answer is given to whoever still waits when it comes, not only to the call that
    // showed the dialog.
    app::ask_consent_then(app, screen_consent_dialog(stop_shortcut_state(app)),
                          [weak = app.weak()](bool allowed) {
                            const std::optional<framework::App> app = weak.lock();
                            if (app)
                              answer_screen_consent(*app, allowed);
                          });
  }
  const std::optional<bool> allowed = co_await receiver.receive();
  co_return allowed.value_or(false);
}

void show_screen_overlay(const framework::App& app) {
  // First, so that a new overlay can tell whether the shortcut stops the agent.
  const bool shortcut_works = register_stop_shortcut(app);
  if (!app.window(kOverlayLabel)) {
    framework::WindowOptions options = overlay_options(shortcut_works);
    auto fit = std::make_shared<OverlayFit>();
    options.webview.on_page_load = [weak = app.weak(), fit](const framework::Webview&,
                                                            const std::string&,
                                                            framework::PageLoadPhase phase) {
      if (phase == framework::PageLoadPhase::kFinished)
        read_overlay_page(weak, fit);
    };
    Result<framework::Window> window = app.create_window(std::move(options));
    if (window) {
      (void)window->set_ignore_cursor(true);
      // Nothing of it shows until its page has told what it draws.
      (void)window->set_drawn_parts({framework::LogicalBounds{}});
      window->on_event([weak = app.weak(), fit](const framework::WindowEvent& event) {
        on_overlay_resized(weak, *fit, event);
      });
      // Called from another thread, the window may have been given its size before the handler
      // above was attached, and nothing would cut it then: its size read on the main thread now
      // is as new as any event that went unheard.
      app.run_on_main([weak = app.weak(), fit] {
        const std::optional<framework::Window> shown = overlay_window(weak);
        if (!shown)
          return;
        if (const Result<framework::PhysicalSize> size = shown->inner_size())
          on_overlay_resized(weak, *fit, framework::Resized{*size});
      });
    } else {
      std::fprintf(stderr, "screen outline: %s\n", window.error().message.c_str());
    }
  }
}

void release_screen(const framework::App& app) {
  if (const std::optional<framework::Window> window = app.window(kOverlayLabel))
    (void)window->close();
  std::string why;
  const Result<framework::Accelerator> accelerator = framework::parse_accelerator(kStopShortcut);
  if (const auto shortcuts = global_shortcuts(app, &why); shortcuts && accelerator)
    (void)shortcuts->unregister(*accelerator);
}

void take_back_screen(const framework::App& app) {
  {
    auto state = screen_state(app).lock_ignoring_poison();
    state->deadline.reset();
    ++state->take_backs;
  }
  release_screen(app);
}

asio::awaitable<Result<boost::json::value>> handle_screen_call(framework::App app, std::string op,
                                                               boost::json::object args) {
  if (op == "screen.release") {
    release_screen(app);
    co_return boost::json::object{};
  }
  if (op == "screen.act" && app::consent_awaiting(app))
    co_return fail(ErrorKind::kDenied, kPersonAnswering);
  if (!screen_grant_active(app)) {
    // Named rather than awaited inside the condition, which g++ 12 resumes into a bad state.
    const bool allowed = co_await ask_screen_consent(app);
    if (!allowed)
      co_return fail(ErrorKind::kDenied, "The person did not allow you to use their screen.");
  }
  show_screen_overlay(app);
  if (op == "screen.capture")
    co_return co_await capture(app);
  if (op == "screen.act")
    co_return co_await act(app, args);
  co_return fail(ErrorKind::kDenied, "This app does not do " + op + " yet. Update Tellune.");
}

}  // namespace tellune::screen
