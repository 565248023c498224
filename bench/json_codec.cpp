// Reading and writing through the strict codec: a compact frame of about 1 MB that holds one
// large base64 string (the shape of a screenshot result), and a settings file with 1,000
// list entries in its pretty layout.

#include <benchmark/benchmark.h>

#include <random>

#include "base/json/codec.hpp"
#include "src/settings/settings.hpp"

namespace bench {

using tellune::settings::Grant;
using tellune::settings::Settings;

struct ResultFrame {
  std::string id;
  bool ok = false;
  boost::json::object value;
  std::optional<std::string> error;
  std::optional<std::string> kind;
};
BOOST_DESCRIBE_STRUCT(ResultFrame, (), (id, ok, value, error, kind))
TELLUNE_JSON_RECORD(ResultFrame, .omit_absent = true)

std::string frame_text() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(1);
  std::string base64(1 << 20, 'A');
  for (char& c : base64)
    c = kAlphabet[random() % 64];
  ResultFrame frame{.id = "c1", .ok = true, .value = {}, .error = {}, .kind = {}};
  frame.value["png"] = base64;
  frame.value["width"] = 1920;
  frame.value["height"] = 1080;
  return tellune::json::write(frame);
}

// The settings file of a person with 1,000 folder grants.
std::string document_text() {
  Settings settings;
  settings.server_url = "https://morvik.example.com/";
  settings.connection_revision = "6f1c1f58-3a3e-4b7a-9d55-0f8f0ad0d2b1";
  for (int i = 0; i < 1000; ++i) {
    settings.local_grants.push_back(
        {"/home/person/projects/workspace-" + std::to_string(i) + "/src",
         static_cast<Grant::Mode>(i % 3)});
  }
  return tellune::settings::write_settings(settings);
}

template <class T>
void read_text(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = tellune::json::read<T>(text);
    if (!value)
      state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void write_text(benchmark::State& state, const std::string& text, tellune::json::Layout layout) {
  const T value = *tellune::json::read<T>(text);
  for (auto _ : state) {
    std::string written = tellune::json::write(value, layout);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadFrame(benchmark::State& state) {
  read_text<ResultFrame>(state, frame_text());
}
void BM_WriteFrame(benchmark::State& state) {
  write_text<ResultFrame>(state, frame_text(), tellune::json::Layout::kCompact);
}
void BM_ReadSettings(benchmark::State& state) {
  read_text<Settings>(state, document_text());
}
void BM_WriteSettings(benchmark::State& state) {
  write_text<Settings>(state, document_text(), tellune::json::Layout::kPretty);
}

BENCHMARK(BM_ReadFrame);
BENCHMARK(BM_WriteFrame);
BENCHMARK(BM_ReadSettings);
BENCHMARK(BM_WriteSettings);

}  // namespace bench
