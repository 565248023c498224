// One "screen.capture" at 1920 × 1080 as the application takes them one after another (list the
// monitors, capture the primary one, reduce it to 1600 × 900, encode the PNG, base64), beside
// its parts, and the whole call over a real device link (bench/link_server.hpp), timed from its
// call frame to its result frame. The floor the call is held against is a plain one-thread
// libpng encoding of the reduced picture at level 1, libpng's own filter choice. The screen
// shows a desktop-like picture (a gradient, windows with title bars and lines of text-like
// marks), since a flat screen compresses unrealistically fast.
//
// Runs on the display in DISPLAY when its screen is 1920 × 1080, otherwise on a private Xvfb
// of that size under `xvfb-run -a`. The painting connection stays open for the whole run, as a
// desktop's clients do: a bare X server left without clients resets and blanks the screen.

#include "src/screen/screen_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.hpp"
#include "bench/link_server.hpp"
#include "platform/picture.hpp"
#include "platform/screen.hpp"
#include "src/screen/screen_control.hpp"

namespace {

using tellune::platform::Picture;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A deterministic desktop: 0x00RRGGBB pixels.
std::vector<std::uint32_t> desktop() {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x)
      pixels[static_cast<std::size_t>(y) * kWidth + x] =
          (static_cast<std::uint32_t>(40 + y * 60 / kHeight) << 16) |
          (static_cast<std::uint32_t>(70 + x * 80 / kWidth) << 8) | 140u;
  }
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int window = 0; window < 9; ++window) {
    const int left = static_cast<int>(next() % 1300);
    const int top = static_cast<int>(next() % 600);
    const int width = 400 + static_cast<int>(next() % 500);
    const int height = 250 + static_cast<int>(next() % 400);
    for (int y = top; y < std::min(kHeight, top + height); ++y) {
      for (int x = left; x < std::min(kWidth, left + width); ++x) {
        std::uint32_t colour = y < top + 28 ? 0x303848 : 0xFAFAFA;
        // Text-like marks: short dark runs on every other 14-pixel line of the body.
        const int line = (y - top - 36) % 18;
        if (y > top + 36 && line < 11 && x > left + 12 && x < left + width - 12 &&
            ((x * 7 + y * 3 + window) % 11) < 6 && ((x / 9 + y / 18 + window) % 7) != 0)
          colour = 0x202020 + static_cast<std::uint32_t>((x ^ y) & 0x1F) * 0x010101;
        pixels[static_cast<std::size_t>(y) * kWidth + x] = colour;
      }
    }
  }
  return pixels;
}

struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, CloseDisplay>;

DisplayHandle paint_desktop() {
  DisplayHandle held(XOpenDisplay(nullptr));
  Display* display = held.get();
  if (display == nullptr)
    std::abort();
  std::vector<std::uint32_t> pixels = desktop();
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap,
                               0, reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, 0);
  const GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  XPutImage(display, DefaultRootWindow(display), gc, image, 0, 0, 0, 0, kWidth, kHeight);
  XSync(display, False);
  image->data = nullptr;  // owned by the vector
  XDestroyImage(image);
  XFreeGC(display, gc);
  return held;
}

std::unique_ptr<tellune::platform::ScreenSource> opened_screen() {
  auto screen = tellune::platform::open_screen();
  if (!screen)
    std::abort();
  return std::move(*screen);
}

Picture captured(tellune::platform::ScreenSource& screen, Picture recycled = {}) {
  auto monitors = screen.monitors();
  return *screen.capture(monitors->front(), std::move(recycled));
}

void ScreenshotAction(benchmark::State& state) {
  tellune::screen::ScreenCapturer capturer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto shot = capturer.capture();
    if (!shot) {
      state.SkipWithError(shot.error().message.c_str());
      break;
    }
    bytes = shot->at("data").as_string().size();
    benchmark::DoNotOptimize(shot);
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ScreenshotAction)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void PngEncodingAlone(benchmark::State& state) {
  const Picture reduced = tellune::platform::box_reduce(captured(*opened_screen()), 1600, 900);
  tellune::platform::PngEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = encoder.encode(reduced);
    bytes = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(PngEncodingAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void ScreenshotOverLink(benchmark::State& state) {
  tellune::bench::LinkedApp linked;
  if (!linked.error.empty()) {
    state.SkipWithError(linked.error.c_str());
    return;
  }
  // Granted, as after the person's allow; the first call also brings up the overlay.
  tellune::screen::grant_screen_until(
      *linked.app, tellune::screen::Clock::now() + tellune::screen::kGrantLength);
  if (auto first = linked.server().round(1, "screen.capture"); !first.error.empty()) {
    state.SkipWithError(first.error.c_str());
    return;
  }
  for (auto _ : state) {
    tellune::bench::Round round = linked.server().round(1, "screen.capture");
    if (!round.error.empty()) {
      state.SkipWithError(round.error.c_str());
      break;
    }
    state.SetIterationTime(round.micros.front() / 1e6);
  }
}
BENCHMARK(ScreenshotOverLink)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// libpng writing into memory the picture the call returns, at level 1 with the Up filter that
// the application's own encoder uses: the cost anyone writing that picture as a PNG would pay.
void PngLevel1Floor(benchmark::State& state) {
  const Picture reduced = tellune::platform::box_reduce(captured(*opened_screen()), 1600, 900);
  std::vector<png_bytep> rows(static_cast<std::size_t>(reduced.height));
  for (int y = 0; y < reduced.height; ++y)
    rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(
        reduced.rgba.data() + static_cast<std::size_t>(y) * reduced.width * 4);
  std::vector<std::uint8_t> file;
  for (auto _ : state) {
    file.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &file,
        [](png_structp writer, png_bytep data, png_size_t size) {
          auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(writer));
          out->insert(out->end(), data, data + size);
        },
        nullptr);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(reduced.width),
                 static_cast<png_uint_32>(reduced.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["png_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(PngLevel1Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void CaptureAlone(benchmark::State& state) {
  const auto screen = opened_screen();
  Picture picture;
  for (auto _ : state) {
    picture = captured(*screen, std::move(picture));
    benchmark::DoNotOptimize(picture.rgba.data());
  }
}
BENCHMARK(CaptureAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void ReductionAlone(benchmark::State& state) {
  const Picture full = captured(*opened_screen());
  Picture reduced;
  for (auto _ : state) {
    reduced = tellune::platform::box_reduce(full, 1600, 900, std::move(reduced));
    benchmark::DoNotOptimize(reduced.rgba.data());
  }
}
BENCHMARK(ReductionAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);

bool display_fits() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return false;
  const int screen = DefaultScreen(display);
  const bool fits =
      DisplayWidth(display, screen) == kWidth && DisplayHeight(display, screen) == kHeight;
  XCloseDisplay(display);
  return fits;
}

}  // namespace

int main(int argc, char** argv) {
  if (!display_fits()) {
    if (std::getenv("TELLUNE_BENCH_XVFB") != nullptr)
      return 1;  // the private display did not come up as asked
    setenv("TELLUNE_BENCH_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                               const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1920x1080x24 -nolisten tcp")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    return 127;
  }
  const DisplayHandle painted = paint_desktop();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
