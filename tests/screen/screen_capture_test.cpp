// Screenshots: the size a picture is reduced to, the box filter's averages, the monitor that is
// taken, the fallbacks and errors against a stand-in screen, and real captures of Xvfb screens
// of the sizes a person may have, read back from the PNG.

#include "src/screen/screen_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/picture.hpp"
#include "tests/support/png_file.hpp"
#include "tests/support/x_screen.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::screen {
namespace {

using platform::Monitor;
using platform::Picture;

struct SizeCase {
  int width, height, fitted_width, fitted_height;
};

TEST(ScreenCapture, PicturesAreReducedToFitWithoutGrowingOrChangingShape) {
  const std::vector<SizeCase> cases = {
      {3840, 2160, 1600, 900}, {2560, 1600, 1600, 1000}, {1920, 1080, 1600, 900},
      {5120, 1440, 1600, 450}, {1366, 768, 1366, 768},   {1600, 1200, 1333, 1000},
      {1080, 1920, 563, 1000}, {1600, 1000, 1600, 1000}, {20000, 1, 1600, 1},
      {1, 20000, 1, 1000},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(fitted_size(c.width, c.height), (PictureSize{c.fitted_width, c.fitted_height}))
        << c.width << "x" << c.height;
  }
}

Picture grey_row(std::vector<std::uint8_t> values) {
  Picture picture{static_cast<int>(values.size()), 1, {}};
  for (const std::uint8_t value : values)
    picture.rgba.insert(picture.rgba.end(), {value, value, value, 255});
  return picture;
}

TEST(ScreenCapture, TheBoxFilterWeighsPartlyCoveredPixelsByTheirShare) {
  // Two new pixels over three: each covers one whole source pixel and half of the middle one.
  const Picture reduced = platform::box_reduce(grey_row({0, 90, 180}), 2, 1);
  ASSERT_EQ(reduced.rgba.size(), 8u);
  EXPECT_EQ(reduced.rgba[0], 30);   // (0 + 90 / 2) / 1.5
  EXPECT_EQ(reduced.rgba[4], 150);  // (90 / 2 + 180) / 1.5
  EXPECT_EQ(reduced.rgba[3], 255);

  // Down both ways at once: a 4 × 2 checker of 0 and 200 averages to 100 everywhere.
  Picture checker{4, 2, {}};
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t v = ((i + i / 4) % 2) ? 200 : 0;
    checker.rgba.insert(checker.rgba.end(), {v, 0, static_cast<std::uint8_t>(200 - v), 255});
  }
  const Picture halved = platform::box_reduce(checker, 2, 1);
  EXPECT_THAT(halved.rgba, ::testing::ElementsAre(100, 0, 100, 255, 100, 0, 100, 255));
}

TEST(ScreenCapture, BandsReducedSideBySideMeetWithoutGapsOrRepeats) {
  // Rows 2k and 2k + 1 hold level k: halving gives row k level k, wherever a band ends. The
  // recycled storage is larger and dirty, as a previous capture leaves it.
  Picture column{1, 512, {}};
  for (int y = 0; y < 512; ++y) {
    const auto level = static_cast<std::uint8_t>(y / 2);
    column.rgba.insert(column.rgba.end(), {level, level, level, 255});
  }
  Picture recycled{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0xAB)};
  const Picture halved = platform::box_reduce(column, 1, 256, std::move(recycled));
  ASSERT_EQ(halved.rgba.size(), 256u * 4);
  for (int y = 0; y < 256; ++y)
    ASSERT_EQ(halved.rgba[static_cast<std::size_t>(y) * 4], y) << "row " << y;
}

TEST(ScreenCapture, OneEncoderMakesExactPngsOfPicturesOneAfterAnother) {
  // A larger picture first, so that later ones land in storage holding its bytes.
  std::uint32_t seed = 7;
  const auto noise = [&seed](int width, int height) {
    Picture picture{width, height, {}};
    for (int i = 0; i < width * height * 4; ++i) {
      seed = seed * 1103515245u + 12345u;
      picture.rgba.push_back(static_cast<std::uint8_t>(seed >> 16));
    }
    return picture;
  };
  platform::PngEncoder encoder;
  for (const Picture& picture : {noise(300, 200), noise(7, 3), noise(1, 1)}) {
    const Result<std::span<const std::uint8_t>> png = encoder.encode(picture);
    ASSERT_TRUE(png) << png.error().message;
    const auto decoded = testing::decode_png(*png);
    ASSERT_TRUE(decoded) << picture.width << "x" << picture.height;
    EXPECT_EQ(decoded->width, picture.width);
    EXPECT_EQ(decoded->height, picture.height);
    EXPECT_EQ(decoded->rgba, picture.rgba) << picture.width << "x" << picture.height;
  }
  EXPECT_EQ(encoder.encode(Picture{0, 5, {}}).error().message, "the picture is empty");
}

TEST(ScreenCapture, ThePrimaryMonitorIsTakenElseTheFirst) {
  const auto monitor = [](std::string name, Result<bool> primary) {
    Monitor chosen;
    chosen.name = std::move(name);
    chosen.primary = std::move(primary);
    return chosen;
  };
  EXPECT_EQ(chosen_monitor({monitor("a", false), monitor("b", true)}).name, "b");
  EXPECT_EQ(chosen_monitor({monitor("a", false), monitor("b", false)}).name, "a");
  EXPECT_EQ(chosen_monitor({monitor("a", fail("no answer")), monitor("b", true)}).name, "b");
  EXPECT_EQ(chosen_monitor({monitor("a", fail("no answer")), monitor("b", false)}).name, "a");
  EXPECT_EQ(chosen_monitor({monitor("a", true), monitor("b", true)}).name, "a");
}

// A screen of monitors given in advance, whose capture is a flat picture of the monitor's size.
class StandInScreen final : public platform::ScreenSource {
 public:
  StandInScreen(Result<std::vector<Monitor>> monitors, std::optional<std::string> capture_error)
      : monitors_(std::move(monitors)), capture_error_(std::move(capture_error)) {}
  Result<std::vector<Monitor>> monitors() override { return monitors_; }
  bool connected() const override { return true; }
  Result<Picture> capture(const Monitor& monitor, Picture) override {
    if (capture_error_)
      return fail(*capture_error_);
    return Picture{monitor.width, monitor.height,
                   std::vector<std::uint8_t>(
                       static_cast<std::size_t>(monitor.width) * monitor.height * 4, 77)};
  }

 private:
  Result<std::vector<Monitor>> monitors_;
  std::optional<std::string> capture_error_;
};

Monitor sized(int width, int height, std::optional<int> mode_width = std::nullopt,
              std::optional<int> mode_height = std::nullopt) {
  Monitor monitor;
  monitor.name = "m";
  monitor.width = width;
  monitor.height = height;
  monitor.mode_width = mode_width;
  monitor.mode_height = mode_height;
  return monitor;
}

Result<boost::json::object> capture_from(Result<std::vector<Monitor>> monitors,
                                         std::optional<std::string> capture_error = {}) {
  ScreenCapturer capturer([&]() -> Result<std::unique_ptr<platform::ScreenSource>> {
    return std::make_unique<StandInScreen>(monitors, capture_error);
  });
  return capturer.capture();
}

TEST(ScreenCapture, TheReplyGivesTheModeSizeOrElseThePicturesFullSize) {
  const Monitor with_mode = sized(2000, 1000, 4000, 2000);
  const Result<boost::json::object> scaled = capture_from(std::vector{with_mode});
  ASSERT_TRUE(scaled) << scaled.error().message;
  EXPECT_EQ(scaled->at("width"), 4000);
  EXPECT_EQ(scaled->at("height"), 2000);
  EXPECT_EQ(scaled->at("platform"), "linux");
  const auto png = testing::decode_base64_png(scaled->at("data").as_string());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1600);
  EXPECT_EQ(png->height, 800);
  EXPECT_THAT(png->pixel(800, 400), ::testing::ElementsAre(77, 77, 77, 77));

  const Monitor without_mode = sized(2000, 1000, std::nullopt, 1200);
  const Result<boost::json::object> fallback = capture_from(std::vector{without_mode});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->at("width"), 2000);
  EXPECT_EQ(fallback->at("height"), 1200);
}

TEST(ScreenCapture, FailuresOfTheScreenAreReportedAsInputOutput) {
  EXPECT_EQ(capture_from(std::vector<Monitor>{}).error(),
            (Error{"This computer has no screen to capture.", ErrorKind::kIo}));
  EXPECT_EQ(capture_from(fail("RandR is gone")).error(),
            (Error{"The screen could not be captured: RandR is gone.", ErrorKind::kIo}));
  EXPECT_EQ(capture_from(std::vector{sized(10, 10)}, "the server hung up").error(),
            (Error{"The screen could not be captured: the server hung up.", ErrorKind::kIo}));
  ScreenCapturer no_display_capturer([]() -> Result<std::unique_ptr<platform::ScreenSource>> {
    return fail("cannot open the X display \":99\"");
  });
  const Result<boost::json::object> no_display = no_display_capturer.capture();
  EXPECT_EQ(no_display.error(),
            (Error{"The screen could not be captured: cannot open the X display \":99\".",
                   ErrorKind::kIo}));
}

struct XCase {
  std::string screen;
  int width, height, png_width, png_height;
};

TEST(ScreenCaptureOnX, RealScreensOfEachShapeComeBackReducedWithTheirColours) {
  const std::vector<XCase> cases = {
      {"3840x2160x24", 3840, 2160, 1600, 900},
      {"1366x768x24", 1366, 768, 1366, 768},
      {"1600x1200x24", 1600, 1200, 1333, 1000},
      {"1080x1920x24", 1080, 1920, 563, 1000},
  };
  for (const XCase& c : cases) {
    testing_support::XvfbDisplay xvfb(c.screen);
    ASSERT_TRUE(xvfb.ok()) << c.screen;
    const std::shared_ptr<Display> display = testing::open_display();
    ASSERT_TRUE(display);
    // Red-ish on the left half, blue-ish on the right, to catch swapped channels or halves.
    testing::fill_rectangle(display.get(), 0, 0, c.width / 2, c.height, {0xC8, 0x28, 0x50});
    testing::fill_rectangle(display.get(), c.width / 2, 0, c.width - c.width / 2, c.height,
                            {0x10, 0x40, 0xE0});

    const Result<boost::json::object> shot = ScreenCapturer().capture();
    ASSERT_TRUE(shot) << c.screen << ": " << shot.error().message;
    EXPECT_EQ(shot->at("width"), c.width) << c.screen;
    EXPECT_EQ(shot->at("height"), c.height) << c.screen;
    const auto png = testing::decode_base64_png(shot->at("data").as_string());
    ASSERT_TRUE(png) << c.screen;
    EXPECT_EQ(png->width, c.png_width) << c.screen;
    EXPECT_EQ(png->height, c.png_height) << c.screen;
    EXPECT_THAT(png->pixel(png->width / 4, png->height / 2),
                ::testing::ElementsAre(0xC8, 0x28, 0x50, 255))
        << c.screen;
    EXPECT_THAT(png->pixel(png->width * 3 / 4, png->height / 2),
                ::testing::ElementsAre(0x10, 0x40, 0xE0, 255))
        << c.screen;
  }
}

TEST(ScreenCaptureOnX, ThePrimaryOfTwoMonitorsIsTheOneCaptured) {
  testing_support::XvfbDisplay xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  const std::shared_ptr<Display> display = testing::open_display();
  ASSERT_TRUE(display);
  testing::add_monitor(display.get(), "LEFT", 0, 0, 640, 480, false);
  testing::add_monitor(display.get(), "RIGHT", 640, 0, 800, 600, true);
  testing::fill_rectangle(display.get(), 0, 0, 640, 480, {0x00, 0xFF, 0x00});
  testing::fill_rectangle(display.get(), 640, 0, 800, 600, {0xFF, 0xAA, 0x00});

  const Result<boost::json::object> shot = ScreenCapturer().capture();
  ASSERT_TRUE(shot) << shot.error().message;
  // A monitor without outputs has no display mode: its size is the picture's.
  EXPECT_EQ(shot->at("width"), 800);
  EXPECT_EQ(shot->at("height"), 600);
  const auto png = testing::decode_base64_png(shot->at("data").as_string());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 800);
  EXPECT_EQ(png->height, 600);
  EXPECT_THAT(png->pixel(0, 0), ::testing::ElementsAre(0xFF, 0xAA, 0x00, 255));
  EXPECT_THAT(png->pixel(799, 599), ::testing::ElementsAre(0xFF, 0xAA, 0x00, 255));
}

TEST(ScreenCaptureOnX, CapturesInARowShareOneConnectionThatKeepsALoneServerUp) {
  // Nothing else stays connected: a capture that left the server without clients would have it
  // reset, refusing the next connections and blanking the screen.
  testing_support::XvfbDisplay xvfb("1024x768x24",
                                    testing_support::ServerReset::kWhenLastClientLeaves);
  ASSERT_TRUE(xvfb.ok());
  ScreenCapturer capturer;
  ASSERT_TRUE(capturer.capture());
  {
    const std::shared_ptr<Display> display = testing::open_display();
    ASSERT_TRUE(display);
    testing::fill_rectangle(display.get(), 0, 0, 1024, 768, {0x30, 0x90, 0x60});
  }
  Result<boost::json::object> shot = fail("no capture yet");
  for (int i = 0; i < 80; ++i) {
    shot = capturer.capture();
    ASSERT_TRUE(shot) << "capture " << i << ": " << shot.error().message;
  }
  const auto png = testing::decode_base64_png(shot->at("data").as_string());
  ASSERT_TRUE(png);
  EXPECT_THAT(png->pixel(512, 384), ::testing::ElementsAre(0x30, 0x90, 0x60, 255));
}

TEST(ScreenCaptureOnX, ACaptureAfterTheDisplayWentAwayConnectsAgain) {
  ScreenCapturer capturer;
  {
    testing_support::XvfbDisplay first("800x600x24");
    ASSERT_TRUE(first.ok());
    const Result<boost::json::object> shot = capturer.capture();
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_EQ(shot->at("width"), 800);
  }
  testing_support::XvfbDisplay second("640x480x24");
  ASSERT_TRUE(second.ok());
  const Result<boost::json::object> shot = capturer.capture();
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->at("width"), 640);
  EXPECT_EQ(shot->at("height"), 480);
}

}  // namespace
}  // namespace tellune::screen
