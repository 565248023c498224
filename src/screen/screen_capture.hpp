#pragma once

// The screenshot the server's agents look at ("screen.capture"): the primary monitor (or the
// first one when none says it is), reduced to fit 1600 × 1000 and sent as base64 PNG with the
// monitor's own size, the space the screen actions' positions are in:
//   {"data": base64 PNG, "width": mode width, "height": mode height, "platform": "linux"}

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.hpp"
#include "platform/picture.hpp"
#include "platform/screen.hpp"

namespace tellune::screen {

struct PictureSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The size a width × height picture is reduced to: as large as fits 1600 × 1000 without
// changing its shape or growing it, each side rounded to the nearest pixel and at least 1.
PictureSize fitted_size(int width, int height);

// The monitor a capture takes: the first that says it is the primary one, else the first.
const platform::Monitor& chosen_monitor(const std::vector<platform::Monitor>& monitors);

using ScreenOpener = std::function<Result<std::unique_ptr<platform::ScreenSource>>()>;

// Takes screenshots over one screen connection, opened at the first capture and again after
// the display was lost. Keeping it spares every capture new connections and, above all, new
// shared memory for the pixels. The megabytes a capture works in are kept for the next ones
// too. Safe on any thread: captures read the screen one at a time, then reduce and encode side
// by side.
class ScreenCapturer {
 public:
  explicit ScreenCapturer(ScreenOpener open = platform::open_screen);

  // Captures, reduces, encodes. Blocking. Errors (kind "io"): "The screen could not be
  // captured: {}.", "This computer has no screen to capture.", "The screenshot could not be
  // encoded: {}".
  Result<boost::json::object> capture();

 private:
  struct Shot {
    platform::Monitor monitor;
    platform::Picture picture;
  };
  // One capture's pictures and encoder, whose storage the next capture reuses.
  struct Workspace {
    platform::Picture captured;
    platform::Picture reduced;
    platform::PngEncoder png;
  };

  Result<Shot> take(platform::Picture recycled);
  Result<boost::json::object> capture_in(Workspace& work);
  std::unique_ptr<Workspace> borrow();
  void give_back(std::unique_ptr<Workspace> work);

  ScreenOpener open_;
  std::mutex mutex_;
  std::unique_ptr<platform::ScreenSource> source_;
  std::mutex spare_mutex_;
  std::vector<std::unique_ptr<Workspace>> spare_;
};

// The managed state of the application's one screen capturer, shared with the capture jobs so
// that a job still running when the application goes keeps its connection.
struct ScreenCaptures {
  std::shared_ptr<ScreenCapturer> capturer = std::make_shared<ScreenCapturer>();
};

}  // namespace tellune::screen
