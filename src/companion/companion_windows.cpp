#include "src/companion/companion_windows.hpp"

#include <cmath>
#include <cstdio>

#include "base/json/codec.hpp"
#include "base/url/url.hpp"
#include "src/app/console_window.hpp"
#include "src/app/dropped.hpp"
#include "src/app/page_load.hpp"
#include "src/app/shell_init_script.hpp"
#include "src/companion/blobby.hpp"
#include "tellune/build_config.hpp"

namespace tellune::companion {
namespace {

// The margins between the character's bottom-right corner and the primary monitor's.
constexpr double kBlobbyRightMargin = 48;
constexpr double kBlobbyBottomMargin = 96;
// Smaller differences are rounding, not a change of size.
constexpr double kResizeThreshold = 0.5;

// Files dragged onto the floating character: the page is told when they enter, the console
// gets them when they are dropped.
void on_blobby_drag_drop(const framework::WeakApp& weak, const framework::WindowEvent& event) {
  const auto* drag = std::get_if<framework::DragDrop>(&event);
  const std::optional<framework::App> app = drag ? weak.lock() : std::nullopt;
  if (!app)
    return;
  if (drag->phase == framework::DragDrop::Phase::kEnter)
    app->emit_to(kBlobbyLabel, "desktop:blobby-drop", boost::json::value("enter"));
  else if (drag->phase == framework::DragDrop::Phase::kDrop)
    app::emit_dropped(*app, drag->paths);
}

// The console's page address when it shows one of the application's own pages or the
// readiness page; errors of the lookup are the caller's.
Result<bool> console_on_local_page(const framework::App& app) {
  const std::optional<framework::Window> main = app.window("main");
  if (!main)
    return false;
  const Result<std::string> shown = main->webview().url();
  if (!shown)
    return fail(shown.error());
  return app::is_local_page(*shown);
}

// Brings an existing character window to the size `scale` gives it, keeping the centre of its
// bottom edge where it was, so that the character grows upwards and to both sides.
Result<void> resize_from_bottom_centre(const framework::Window& window, double scale) {
  const Result<double> s = window.scale_factor();
  if (!s)
    return fail(s.error());
  const Result<framework::PhysicalSize> outer = window.outer_size();
  if (!outer)
    return fail(outer.error());
  const double width = outer->width / *s;
  const double height = outer->height / *s;
  const double wanted_width = kBlobbyBaseWidth * scale;
  const double wanted_height = kBlobbyBaseHeight * scale;
  if (std::abs(width - wanted_width) < kResizeThreshold &&
      std::abs(height - wanted_height) < kResizeThreshold)
    return {};
  const Result<framework::PhysicalPosition> at = window.outer_position();
  if (!at)
    return fail(at.error());
  if (auto sized = window.set_size({wanted_width, wanted_height}); !sized)
    return sized;
  return window.set_position(
      {at->x / *s + (width - wanted_width) / 2, at->y / *s + height - wanted_height});
}

// The saved position, or the bottom-right corner of the primary monitor's whole area less the
// margins; none when there is no primary monitor to place it on.
std::optional<framework::LogicalPosition> first_position(const framework::App& app,
                                                         const settings::BlobbySettings& blobby,
                                                         double scale) {
  if (blobby.position)
    return framework::LogicalPosition{blobby.position->x, blobby.position->y};
  const Result<std::optional<framework::Monitor>> monitor = app.primary_monitor();
  if (!monitor || !*monitor)
    return std::nullopt;
  const framework::Monitor& m = **monitor;
  return framework::LogicalPosition{(m.position.x + m.size.width) / m.scale_factor -
                                        kBlobbyBaseWidth * scale - kBlobbyRightMargin,
                                    (m.position.y + m.size.height) / m.scale_factor -
                                        kBlobbyBaseHeight * scale - kBlobbyBottomMargin};
}

Result<void> build_blobby_window(const framework::App& app, const std::string& server,
                                 const settings::BlobbySettings& blobby, double scale) {
  framework::WindowOptions options;
  options.title = "Blobby";
  options.inner_size = framework::LogicalSize{kBlobbyBaseWidth * scale, kBlobbyBaseHeight * scale};
  options.position = first_position(app, blobby, scale);
  options.focused = false;
  options.decorations = false;
  options.transparent = true;
  options.shadow = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.webview.transparent = true;
  options.webview.focused = false;
  auto window = build_companion_window(app, kBlobbyLabel, server, "desktop/blobby", options);
  if (!window)
    return fail(window.error());
  window->on_event([weak = app.weak()](const framework::WindowEvent& event) {
    on_blobby_drag_drop(weak, event);
  });
  return {};
}

}  // namespace

Result<framework::Window> build_companion_window(const framework::App& app, std::string_view label,
                                                 const std::string& server, std::string_view page,
                                                 framework::WindowOptions options) {
  auto base = url::Url::parse(server);
  if (!base)
    return fail(base.error());
  // Relative to the server, so that it lands under the address's own path.
  auto address = url::Url::parse(page, &*base);
  if (!address)
    return fail(address.error());
  auto shared = app::console_data_dir(app, std::string(label), address->href());
  if (!shared)
    return fail(shared.error());
  options.webview.label = shared->webview.label;
  options.webview.url = shared->webview.url;
  options.webview.data_dir = shared->webview.data_dir;
  options.webview.init_scripts = {app::shell_init_script(build::kVersion, label)};
  return app.create_window(std::move(options));
}

Result<void> sync_blobby_window(const framework::App& app, const std::optional<std::string>& server,
                                const settings::Settings& settings) {
  const std::optional<framework::Window> existing = app.window(kBlobbyLabel);
  if (!settings.blobby.enabled)
    return existing ? existing->close() : Result<void>();
  const Result<bool> local = console_on_local_page(app);
  if (!local)
    return fail(local.error());
  if (*local)
    return existing ? existing->hide() : Result<void>();
  const double scale = normalized_blobby_size(settings.blobby.size);
  if (existing) {
    if (auto resized = resize_from_bottom_centre(*existing, scale); !resized)
      return resized;
    if (auto shown = existing->show(); !shown)
      return shown;
    app.emit_to(kBlobbyLabel, "desktop:blobby", json::to_value(settings.blobby));
    return {};
  }
  if (!server || server->empty())
    return {};
  return build_blobby_window(app, *server, settings.blobby, scale);
}

}  // namespace tellune::companion
