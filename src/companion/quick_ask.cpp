#include "src/companion/quick_ask.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/uuid.hpp"
#include "src/app/console_window.hpp"
#include "src/app/dropped.hpp"
#include "src/companion/activity.hpp"
#include "src/companion/companion_windows.hpp"

namespace tellune::companion {
namespace {

constexpr std::string_view kExtraPanelPrefix = "quick-ask-";
constexpr char kNotAPanel[] = "Quick Ask window required";
constexpr char kNoPanel[] = "Quick Ask panel is unavailable";
// How far down the monitor the panel's top edge sits.
constexpr double kTopFraction = 0.2;

void write_line(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(text.size()), text.data());
}

Result<std::shared_ptr<Panel>> panel_for_window(const framework::App& app,
                                                const framework::Window& window) {
  if (!is_quick_ask_label(window.label()))
    return fail(kNotAPanel);
  auto panels = app.state<Panels>().lock();
  if (!panels)
    return fail(panels.error());
  const auto found = (*panels)->by_label.find(window.label());
  if (found == (*panels)->by_label.end())
    return fail(kNoPanel);
  return found->second;
}

// The panel hides when the person turns to another window, unless its page keeps it open; a
// closed panel's activity and Panel go with it. The handler holds no handle of its window,
// which would keep the window's record alive for ever.
void on_quick_ask_window_event(const framework::WeakApp& weak, const std::string& label,
                               const std::shared_ptr<Panel>& panel,
                               const framework::WindowEvent& event) {
  const auto* focus = std::get_if<framework::FocusChanged>(&event);
  const bool lost_focus = focus != nullptr && !focus->focused;
  if (!lost_focus && !std::holds_alternative<framework::Destroyed>(event))
    return;
  const std::optional<framework::App> app = weak.lock();
  if (!app)
    return;
  if (lost_focus) {
    if (label != kQuickAskLabel || panel->pinned || panel->picker_open)
      return;
    const std::optional<framework::Window> window = app->window(label);
    if (!window)
      return;
    if (auto hidden = window->hide(); !hidden)
      write_line("quick ask: ", hidden.error().message);
    return;
  }
  if (auto forgotten = activity::forget_window_activity(*app, label); !forgotten)
    write_line("quick ask activity: ", forgotten.error().message);
  auto panels = app->state<Panels>().lock();
  if (!panels)
    return;
  // A newer window of the same label may have registered its own Panel since.
  const auto found = (*panels)->by_label.find(label);
  if (found != (*panels)->by_label.end() && found->second == panel)
    (*panels)->by_label.erase(found);
}

Result<void> reveal_window(const framework::Window& window) {
  if (auto shown = window.show(); !shown)
    return shown;
  return window.focus();
}

Result<void> show_quick_ask(const framework::App& app, const framework::Window& window) {
  // Taken first: the captured files are handed over even when showing fails later.
  const app::QuickAskContext context = app::captured_files_summary(app);
  if (auto placed = place_quick_ask(app, window); !placed)
    return placed;
  if (auto revealed = reveal_window(window); !revealed)
    return revealed;
  app.emit_to(kQuickAskLabel, "desktop:quick-ask", json::to_value(context));
  return {};
}

std::int32_t saturated(double value) {
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(value), kLow, kHigh));
}

}  // namespace

bool is_extra_quick_ask_label(std::string_view label) {
  return label.starts_with(kExtraPanelPrefix) &&
         Uuid::parse(label.substr(kExtraPanelPrefix.size())).has_value();
}

bool is_quick_ask_label(std::string_view label) {
  return label == kQuickAskLabel || is_extra_quick_ask_label(label);
}

Result<framework::Window> ensure_quick_ask_window(const framework::App& app,
                                                  const std::optional<std::string>& server,
                                                  const settings::Appearance& appearance) {
  if (std::optional<framework::Window> window = app.window(kQuickAskLabel))
    return *window;
  if (!server || server->empty())
    return fail(kNoServerForQuickAsk);
  return create_quick_ask_window(app, *server, appearance);
}

Result<framework::Window> create_quick_ask_window(const framework::App& app,
                                                  const std::string& server,
                                                  const settings::Appearance& appearance) {
  framework::WindowOptions options;
  options.title = "Hỏi nhanh";
  options.inner_size = framework::LogicalSize{kQuickAskWidth, kQuickAskMinHeight};
  options.visible = false;
  options.decorations = false;
  options.transparent = true;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.theme = app::theme_of(appearance.mode);
  options.effect = framework::BackdropEffect{framework::BackdropKind::kAcrylic, kPanelCornerRadius};
  options.webview.transparent = true;
  auto window =
      build_companion_window(app, kQuickAskLabel, server, "desktop/quick-ask", std::move(options));
  if (!window)
    return window;
  auto panel = std::make_shared<Panel>();
  {
    auto panels = app.state<Panels>().lock();
    if (!panels)
      return fail(panels.error());
    (*panels)->by_label.insert_or_assign(kQuickAskLabel, panel);
  }
  window->on_event([weak = app.weak(), label = window->label(),
                    panel = std::move(panel)](const framework::WindowEvent& event) {
    on_quick_ask_window_event(weak, label, panel, event);
  });
  return window;
}

Result<void> toggle_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                              const settings::Appearance& appearance) {
  auto window = ensure_quick_ask_window(app, server, appearance);
  if (!window)
    return fail(window.error());
  const Result<bool> visible = window->is_visible();
  if (!visible)
    return fail(visible.error());
  if (*visible)
    return window->hide();
  return show_quick_ask(app, *window);
}

Result<void> focus_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                             const settings::Appearance& appearance) {
  auto window = ensure_quick_ask_window(app, server, appearance);
  if (!window)
    return fail(window.error());
  if (auto placed = place_quick_ask(app, *window); !placed)
    return placed;
  if (auto revealed = reveal_window(*window); !revealed)
    return revealed;
  app.emit_to(kQuickAskLabel, "desktop:quick-focus", boost::json::value(nullptr));
  return {};
}

Result<void> dictate_quick_ask(const framework::App& app, const std::optional<std::string>& server,
                               const settings::Appearance& appearance, Dictation dictation) {
  auto window = ensure_quick_ask_window(app, server, appearance);
  if (!window)
    return fail(window.error());
  if (dictation == Dictation::kStart) {
    const Result<bool> visible = window->is_visible();
    if (!visible)
      return fail(visible.error());
    if (!*visible) {
      if (auto shown = show_quick_ask(app, *window); !shown)
        return shown;
    }
  }
  app.emit_to(kQuickAskLabel, "desktop:dictate",
              boost::json::value(dictation == Dictation::kStart ? "start" : "stop"));
  return {};
}

Result<void> place_quick_ask(const framework::App& app, const framework::Window& window) {
  const Result<framework::PhysicalPosition> cursor = app.cursor_position();
  if (!cursor)
    return fail(cursor.error());
  const Result<std::optional<framework::Monitor>> under = app.monitor_from_point(*cursor);
  if (!under)
    return fail(under.error());
  const Result<std::optional<framework::Monitor>> primary = app.primary_monitor();
  if (!primary)
    return fail(primary.error());
  const std::optional<framework::Monitor> monitor = *under ? *under : *primary;
  if (!monitor)
    return fail(kNoMonitorForQuickAsk);
  const Result<framework::PhysicalSize> outer = window.outer_size();
  if (!outer)
    return fail(outer.error());
  const std::int32_t x = monitor->position.x + (monitor->size.width - outer->width) / 2;
  const std::int32_t y = monitor->position.y + saturated(monitor->size.height * kTopFraction);
  const Result<double> scale = window.scale_factor();
  if (!scale)
    return fail(scale.error());
  return window.set_position({x / *scale, y / *scale});
}

Result<bool> quick_ask_pinned(const framework::App& app, const framework::Window& window) {
  const auto panel = panel_for_window(app, window);
  if (!panel)
    return fail(panel.error());
  return (*panel)->pinned.load();
}

Result<void> set_quick_ask_pinned(const framework::App& app, const framework::Window& window,
                                  bool pinned) {
  if (window.label() != kQuickAskLabel) {
    if (auto above = window.set_always_on_top(pinned); !above)
      return above;
  }
  const auto panel = panel_for_window(app, window);
  if (!panel)
    return fail(panel.error());
  (*panel)->pinned = pinned;
  return {};
}

Result<void> set_quick_ask_picker_open(const framework::App& app, const framework::Window& window,
                                       bool open) {
  const auto panel = panel_for_window(app, window);
  if (!panel)
    return fail(panel.error());
  (*panel)->picker_open = open;
  return {};
}

Result<void> resize_quick_ask(const framework::Window& window, double height) {
  const double kept = std::isnan(height)
                          ? kQuickAskMinHeight
                          : std::clamp(height, kQuickAskMinHeight, kQuickAskMaxHeight);
  return window.set_size({kQuickAskWidth, kept});
}

Result<void> hide_quick_ask(const framework::Window& window) {
  return window.label() == kQuickAskLabel ? window.hide() : window.close();
}

Result<FocusState> desktop_is_focused(const framework::App& app) {
  for (const framework::Window& window : app.windows()) {
    if (window.label() != "main" && !is_quick_ask_label(window.label()))
      continue;
    const Result<bool> focused = window.is_focused();
    if (!focused)
      return fail(focused.error());
    if (*focused)
      return FocusState{true, activity::conversation_for_window(app, window.label())};
  }
  return FocusState{};
}

}  // namespace tellune::companion
