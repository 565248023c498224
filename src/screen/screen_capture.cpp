#include "src/screen/screen_capture.hpp"

#include <algorithm>
#include <cmath>

#include "base/base64.hpp"
#include "platform/picture.hpp"
#include "tellune/build_config.hpp"

namespace tellune::screen {
namespace {

constexpr int kMaxWidth = 1600;
constexpr int kMaxHeight = 1000;

std::unexpected<Error> not_captured(const Error& error) {
  return fail(ErrorKind::kIo, "The screen could not be captured: " + error.message + ".");
}

}  // namespace

PictureSize fitted_size(int width, int height) {
  const double scale = std::min(std::min(width, kMaxWidth) / static_cast<double>(width),
                                std::min(height, kMaxHeight) / static_cast<double>(height));
  const auto side = [scale](int length) {
    return std::max(1, static_cast<int>(std::round(length * scale)));
  };
  return {side(width), side(height)};
}

const platform::Monitor& chosen_monitor(const std::vector<platform::Monitor>& monitors) {
  const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const auto& monitor) {
    return monitor.primary.value_or(false);
  });
  return primary != monitors.end() ? *primary : monitors.front();
}

Result<boost::json::object> capture_screen(const ScreenOpener& open) {
  Result<std::unique_ptr<platform::ScreenSource>> screen = open();
  if (!screen)
    return not_captured(screen.error());
  Result<std::vector<platform::Monitor>> monitors = (*screen)->monitors();
  if (!monitors)
    return not_captured(monitors.error());
  if (monitors->empty())
    return fail(ErrorKind::kIo, "This computer has no screen to capture.");
  const platform::Monitor& monitor = chosen_monitor(*monitors);
  Result<platform::Picture> picture = (*screen)->capture(monitor);
  if (!picture)
    return not_captured(picture.error());
  const PictureSize captured{picture->width, picture->height};
  const PictureSize size = fitted_size(captured.width, captured.height);
  if (size != captured)
    picture = platform::box_reduce(*picture, size.width, size.height);
  Result<std::vector<std::uint8_t>> png = platform::encode_png(*picture);
  if (!png)
    return fail(ErrorKind::kIo, "The screenshot could not be encoded: " + png.error().message);
  return boost::json::object{
      {"data", base64_encode(*png, kBase64Standard)},
      {"width", monitor.mode_width.value_or(captured.width)},
      {"height", monitor.mode_height.value_or(captured.height)},
      {"platform", build::kPlatform},
  };
}

}  // namespace tellune::screen
