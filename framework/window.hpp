#pragma once

// Windows: each holds one web view under the window's own label and any number of child web
// views. A Window is a cheap handle that any thread may use; the backend carries each operation
// out on the main thread. Once the window is gone every operation fails with
// "The window {label} is closed.".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "framework/geometry.hpp"
#include "framework/webview.hpp"

namespace tellune::framework {

namespace detail {
struct WindowRecord;
}

enum class Theme { kLight, kDark };

enum class BackdropKind { kMica, kAcrylic };

// A backdrop material. Hosts without such materials record it and draw nothing special.
struct BackdropEffect {
  BackdropKind kind = BackdropKind::kMica;
  std::optional<double> corner_radius;
  friend bool operator==(const BackdropEffect&, const BackdropEffect&) = default;
};

// How to build a window. The window's own web view takes the window's label.
struct WindowOptions {
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  // The top-left corner of the window; with `center` the window is centred on its monitor.
  std::optional<LogicalPosition> position;
  bool center = false;
  bool visible = true;
  bool focused = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  // A window whose undrawn parts show what lies beneath (needs a compositing window manager).
  bool transparent = false;
  bool shadow = true;
  std::optional<Rgba> background;
  // None follows the system.
  std::optional<Theme> theme;
  std::optional<BackdropEffect> effect;
  WebviewOptions webview;
};

struct CloseRequested {
  // Keeps the window open; the window-event handler decides what to do instead.
  void prevent() const { *prevented = true; }
  std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
};
struct FocusChanged {
  bool focused = false;
};
struct Moved {
  PhysicalPosition position;
};
struct Resized {
  PhysicalSize size;
};
struct ScaleFactorChanged {
  double scale_factor = 1;
};
struct Destroyed {};
struct DragDrop {
  enum class Phase { kEnter, kOver, kDrop, kLeave };
  Phase phase = Phase::kEnter;
  // Local paths of the dragged files (for kEnter and kDrop).
  std::vector<std::string> paths;
  PhysicalPosition position;
};

using WindowEvent = std::variant<CloseRequested, FocusChanged, Moved, Resized, ScaleFactorChanged,
                                 Destroyed, DragDrop>;

// Called on the main thread for each event of the window.
using WindowEventHandler = std::function<void(const WindowEvent& event)>;

class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowRecord> record);

  const std::string& label() const;
  // The window's own web view.
  Webview webview() const;

  Result<std::string> title() const;
  Result<void> set_title(const std::string& title) const;
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> focus() const;
  Result<void> unminimize() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  // Asks the window to close: the handlers see CloseRequested and may keep it open.
  Result<void> close() const;
  // Closes the window without asking.
  Result<void> destroy() const;

  Result<void> set_size(LogicalSize size) const;
  Result<void> set_min_size(std::optional<LogicalSize> size) const;
  Result<void> set_position(LogicalPosition position) const;
  Result<void> center() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;

  // The theme the window is drawn with: the requested one, or the system's.
  Result<Theme> theme() const;
  Result<void> set_theme(std::optional<Theme> theme) const;
  Result<void> set_background_color(Rgba color) const;
  Result<void> set_effect(std::optional<BackdropEffect> effect) const;
  Result<void> set_always_on_top(bool on_top) const;
  // The state the window system gives the window now, which a person may change at any time.
  Result<bool> is_maximized() const;
  Result<bool> is_fullscreen() const;
  Result<void> set_maximized(bool maximized) const;
  Result<void> set_fullscreen(bool fullscreen) const;
  // Lets every click and wheel movement pass through to the windows beneath.
  Result<void> set_ignore_cursor(bool ignore) const;
  // Cuts the window down to these parts of it (logical pixels, from its top-left corner): the
  // rest of it is neither drawn nor there at all, so what lies beneath shows through even
  // where no compositor blends a clear window. No parts give the whole window back.
  Result<void> set_drawn_parts(const std::vector<LogicalBounds>& parts) const;
  // Whether what the window leaves clear shows what lies beneath: a transparent window where a
  // compositor blends it. Elsewhere the clear parts come out opaque, and what a page draws
  // round (a corner) had better be drawn square.
  Result<bool> shows_through() const;
  // The count shown on the window's taskbar entry, or none. Hosts whose window system shows
  // no such count keep it unseen.
  Result<void> set_badge_count(std::optional<std::uint32_t> count) const;

  // Adds a child web view at `options.bounds` inside the window.
  Result<Webview> add_child_webview(WebviewOptions options) const;
  // Registers a handler for the window's events; it lives as long as the window.
  void on_event(WindowEventHandler handler) const;

  friend bool operator==(const Window& a, const Window& b) { return a.record_ == b.record_; }

 private:
  std::shared_ptr<detail::WindowRecord> record_;
};

}  // namespace tellune::framework
