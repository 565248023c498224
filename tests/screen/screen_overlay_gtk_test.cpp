// The screen overlay as the person and the agent see it: the real window and its embedded page on
// a private Xvfb display with a window manager but no compositor, read back through the
// agent's own screen capture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "src/screen/screen_capture.hpp"
#include "src/screen/screen_control.hpp"
#include "src/shell/app_context.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/png_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_manager.hpp"
#include "tests/support/x_screen.hpp"

// Last: its macros would break the headers above.
#include <X11/Xlib.h>

namespace tellune::screen {
namespace {

using namespace std::chrono_literals;

constexpr testing::Rgb kBeneath{0x20, 0xA0, 0x40};
// The frame's and the label's colour in the overlay's page.
constexpr testing::Rgb kFrame{0x8B, 0x5C, 0xF6};

testing::Rgb rgb(const std::vector<int>& pixel) {
  return {static_cast<std::uint8_t>(pixel[0]), static_cast<std::uint8_t>(pixel[1]),
          static_cast<std::uint8_t>(pixel[2])};
}

// The desktop under the overlay, all in one colour, as a wallpaper that the X server paints
// again wherever nothing covers it.
void paint_desktop(Display* display, testing::Rgb colour) {
  const ::Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, (colour.r << 16) | (colour.g << 8) | colour.b);
  XClearWindow(display, root);
  XSync(display, False);
}

TEST(ScreenOverlayOnX, TheFrameAndItsLabelShowAndWhatLiesBeneathStaysInSight) {
  // WebKitGTK as root under Xvfb: no user namespaces for its sandbox, no GPU to composite.
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  testing::ensure_gtk();
  testing::TempDir home;
  testing::EnvOverride env;
  env.set("HOME", home.path().string());
  env.set("XDG_DATA_HOME", (home.path() / "data").string());
  env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
  const testing::WindowManager window_manager;
  const std::shared_ptr<Display> display = testing::open_display();
  ASSERT_TRUE(display);
  paint_desktop(display.get(), kBeneath);

  Result<shell::AppContext> context = shell::build_context();
  ASSERT_TRUE(context) << context.error().message;
  auto backend = framework::gtk::GtkBackend::create(
      {context->pages, std::string(context->content_security_policy), {}});
  ASSERT_TRUE(backend) << backend.error().message;
  Result<framework::App> app = framework::App::create(std::move(*backend), context->config);
  ASSERT_TRUE(app) << app.error().message;
  show_screen_overlay(*app);

  // What the agent gets back: the frame at the screen's edges, its label at the top, and the
  // desktop everywhere else.
  std::string seen = "no capture";
  // A capture costs far more than a turn of the loop: taken a few times a second, so that the
  // overlay's page gets the turns it needs to load and paint.
  auto next_capture = std::chrono::steady_clock::now();
  const auto framed = [&] {
    if (std::chrono::steady_clock::now() < next_capture)
      return false;
    next_capture = std::chrono::steady_clock::now() + 250ms;
    const Result<boost::json::object> shot = ScreenCapturer().capture();
    if (!shot)
      return false;
    const auto png = testing::decode_base64_png(shot->at("data").as_string());
    if (!png)
      return false;
    const int w = png->width;
    const int h = png->height;
    const testing::Rgb edge = rgb(png->pixel(1, h / 2));
    const testing::Rgb label = rgb(png->pixel(w / 2, 13 * h / 1024));
    const testing::Rgb middle = rgb(png->pixel(w / 2, h / 2));
    const testing::Rgb corner_inside = rgb(png->pixel(w / 8, h - h / 8));
    // With nothing to blend a rounded corner into the screen, the corners are square: the
    // frame's own, and the label's, whose corner column starts as high as its middle.
    const testing::Rgb corner = rgb(png->pixel(1, 1));
    // Below the frame's top edge, some four pixels high.
    const auto label_top = [&](int x) {
      for (int y = 6; y < h / 16; ++y) {
        if (testing::near(rgb(png->pixel(x, y)), kFrame, 48))
          return y;
      }
      return -1;
    };
    int label_left = w / 2;
    while (label_left > 0 &&
           testing::near(rgb(png->pixel(label_left - 1, 13 * h / 1024)), kFrame, 48))
      --label_left;
    seen = "edge " + std::to_string(edge.r) + "," + std::to_string(edge.g) + "," +
           std::to_string(edge.b) + " middle " + std::to_string(middle.r) + "," +
           std::to_string(middle.g) + "," + std::to_string(middle.b) + " corner " +
           std::to_string(corner.r) + "," + std::to_string(corner.g) + "," +
           std::to_string(corner.b) + " label top " + std::to_string(label_top(w / 2)) +
           ", at its corner " + std::to_string(label_top(label_left));
    return testing::near(edge, kFrame, 48) && testing::near(label, kFrame, 48) &&
           testing::near(middle, kBeneath, 8) && testing::near(corner_inside, kBeneath, 8) &&
           testing::near(corner, kFrame, 48) && label_top(w / 2) > 0 &&
           label_top(label_left) == label_top(w / 2);
  };
  EXPECT_TRUE(testing::run_main_loop_until(framed, 60s)) << seen;
}

}  // namespace
}  // namespace tellune::screen
