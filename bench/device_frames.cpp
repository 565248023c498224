// One server call's way through the frames, as the link does it, in two cases that between
// them read and write the 450 KB base64 text (the size of a screenshot): a capture reads its
// small `call` frame, then builds and writes the `result` frame that carries the text; a file
// write reads the `call` frame that carries it, then writes a small result. Results are written
// into a buffer kept from one frame to the next, as the link's writer keeps its own. The
// counter `value_copies` is the bytes allocated per pair divided by the value's size: in the
// capture, the value copied into the result's JSON (the handler's own copy); in the write, the
// text read out of the call frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "src/device/frames.hpp"

namespace {

std::atomic<std::size_t> allocated_bytes{0};

}  // namespace

void* operator new(std::size_t size) {
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace bench {

using namespace tellune;

constexpr std::size_t kValueSize = 450 * 1000;

std::string base64_text(std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(1);
  std::string text(size, 'A');
  for (char& c : text)
    c = kAlphabet[random() % 64];
  return text;
}

void report(benchmark::State& state, std::size_t bytes_before, std::size_t value_size) {
  const double per_pair = static_cast<double>(allocated_bytes.load() - bytes_before) /
                          static_cast<double>(state.iterations());
  state.counters["value_copies"] = per_pair / static_cast<double>(value_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value_size));
}

// A capture call: small call frame, large result.
void BM_CaptureCallAndResult(benchmark::State& state) {
  const std::string call_text = R"({"type":"call","id":"c-41","op":"screen.capture","args":{}})";
  const std::string png = base64_text(kValueSize);
  std::string text;
  const std::size_t before = allocated_bytes.load();
  for (auto _ : state) {
    Result<device::ServerFrame> frame = device::read_server_frame(call_text);
    auto& call = std::get<device::CallFrame>(*frame);
    boost::json::object value;
    value["png"] = png;
    value["width"] = 1280;
    value["height"] = 800;
    device::device_frame_text(device::build_result_frame(std::move(call.id), std::move(value)),
                              text);
    benchmark::DoNotOptimize(text);
  }
  report(state, before, kValueSize);
}
BENCHMARK(BM_CaptureCallAndResult)->Unit(benchmark::kMicrosecond);

// A file write call: the large value arrives in the call frame's arguments.
void BM_WriteCallAndResult(benchmark::State& state) {
  boost::json::object args{{"root", "/home/person/work"},
                           {"path", "shot.png"},
                           {"encoding", "base64"},
                           {"content", base64_text(kValueSize)}};
  const std::string call_text = json::write(
      device::ServerFrame{device::CallFrame{.id = "c-42", .op = "fs.write", .args = args}});
  std::string text;
  const std::size_t before = allocated_bytes.load();
  for (auto _ : state) {
    Result<device::ServerFrame> frame = device::read_server_frame(call_text);
    auto& call = std::get<device::CallFrame>(*frame);
    benchmark::DoNotOptimize(call.args);
    device::device_frame_text(device::build_result_frame(std::move(call.id), boost::json::value()),
                              text);
    benchmark::DoNotOptimize(text);
  }
  report(state, before, kValueSize);
}
BENCHMARK(BM_WriteCallAndResult)->Unit(benchmark::kMicrosecond);

}  // namespace bench
