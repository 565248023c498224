#include "src/screen/screen_capture.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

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

ScreenCapturer::ScreenCapturer(ScreenOpener open) : open_(std::move(open)) {}

Result<ScreenCapturer::Shot> ScreenCapturer::take() {
  std::lock_guard lock(mutex_);
  const auto take_from = [](platform::ScreenSource& screen) -> Result<Shot> {
    Result<std::vector<platform::Monitor>> monitors = screen.monitors();
    if (!monitors)
      return not_captured(monitors.error());
    if (monitors->empty())
      return fail(ErrorKind::kIo, "This computer has no screen to capture.");
    const platform::Monitor& monitor = chosen_monitor(*monitors);
    Result<platform::Picture> picture = screen.capture(monitor);
    if (!picture)
      return not_captured(picture.error());
    return Shot{monitor, std::move(*picture)};
  };
  if (source_ && source_->connected()) {
    Result<Shot> shot = take_from(*source_);
    // A display lost since the last capture (its server went and came back) gets one new
    // connection rather than a failed call.
    if (shot || source_->connected())
      return shot;
  }
  Result<std::unique_ptr<platform::ScreenSource>> opened = open_();
  if (!opened)
    return not_captured(opened.error());
  source_ = std::move(*opened);
  return take_from(*source_);
}

Result<boost::json::object> ScreenCapturer::capture() {
  Result<Shot> shot = take();
  if (!shot)
    return fail(shot.error());
  platform::Picture& picture = shot->picture;
  const PictureSize captured{picture.width, picture.height};
  const PictureSize size = fitted_size(captured.width, captured.height);
  if (size != captured)
    picture = platform::box_reduce(picture, size.width, size.height);
  Result<std::vector<std::uint8_t>> png = platform::encode_png(picture);
  if (!png)
    return fail(ErrorKind::kIo, "The screenshot could not be encoded: " + png.error().message);
  return boost::json::object{
      {"data", base64_encode(*png, kBase64Standard)},
      {"width", shot->monitor.mode_width.value_or(captured.width)},
      {"height", shot->monitor.mode_height.value_or(captured.height)},
      {"platform", build::kPlatform},
  };
}

}  // namespace tellune::screen
