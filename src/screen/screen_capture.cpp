#include "src/screen/screen_capture.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>

#include "base/base64.hpp"
#include "tellune/build_config.hpp"

namespace tellune::screen {
namespace {

constexpr int kMaxWidth = 1600;
constexpr int kMaxHeight = 1000;
// Enough for captures that follow one another or overlap a little; more at once would keep
// tens of megabytes for a rare burst.
constexpr std::size_t kKeptWorkspaces = 2;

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

Result<ScreenCapturer::Shot> ScreenCapturer::take(platform::Picture recycled) {
  std::lock_guard lock(mutex_);
  const auto take_from = [&recycled](platform::ScreenSource& screen) -> Result<Shot> {
    Result<std::vector<platform::Monitor>> monitors = screen.monitors();
    if (!monitors)
      return not_captured(monitors.error());
    if (monitors->empty())
      return fail(ErrorKind::kIo, "This computer has no screen to capture.");
    const platform::Monitor& monitor = chosen_monitor(*monitors);
    Result<platform::Picture> picture = screen.capture(monitor, std::move(recycled));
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

std::unique_ptr<ScreenCapturer::Workspace> ScreenCapturer::borrow() {
  std::lock_guard lock(spare_mutex_);
  if (spare_.empty())
    return std::make_unique<Workspace>();
  std::unique_ptr<Workspace> work = std::move(spare_.back());
  spare_.pop_back();
  return work;
}

void ScreenCapturer::give_back(std::unique_ptr<Workspace> work) {
  std::lock_guard lock(spare_mutex_);
  if (spare_.size() < kKeptWorkspaces)
    spare_.push_back(std::move(work));
}

Result<boost::json::object> ScreenCapturer::capture() {
  std::unique_ptr<Workspace> work = borrow();
  Result<boost::json::object> reply = capture_in(*work);
  give_back(std::move(work));
  return reply;
}

Result<boost::json::object> ScreenCapturer::capture_in(Workspace& work) {
  Result<Shot> shot = take(std::move(work.captured));
  if (!shot)
    return fail(shot.error());
  const platform::Picture& picture = shot->picture;
  const PictureSize captured{picture.width, picture.height};
  const PictureSize size = fitted_size(captured.width, captured.height);
  if (size != captured)
    work.reduced = platform::box_reduce(picture, size.width, size.height, std::move(work.reduced));
  Result<std::span<const std::uint8_t>> png =
      work.png.encode(size != captured ? work.reduced : picture);
  work.captured = std::move(shot->picture);
  if (!png)
    return fail(ErrorKind::kIo, "The screenshot could not be encoded: " + png.error().message);
  // Encoded in place, without clearing it first: the text is about a megabyte.
  const std::size_t length = base64_encoded_size(png->size(), kBase64Standard);
  boost::json::string data;
  data.reserve(length);
  base64_encode_to(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()),
                   kBase64Standard, std::span(data.data(), length));
  data.grow(length);
  return boost::json::object{
      {"data", std::move(data)},
      {"width", shot->monitor.mode_width.value_or(captured.width)},
      {"height", shot->monitor.mode_height.value_or(captured.height)},
      {"platform", build::kPlatform},
  };
}

}  // namespace tellune::screen
