// Reading and writing through the strict codec: a compact frame of about 1 MB that holds one
// large base64 string (the shape of a screenshot result), and a settings-shaped document
// with 1,000 list entries in the pretty file layout.

#include <benchmark/benchmark.h>

#include <random>

#include "base/json/codec.hpp"

namespace bench {

enum class Access { kReadOnly, kWorkspaceWrite, kFullAccess };
BOOST_DESCRIBE_ENUM(Access, kReadOnly, kWorkspaceWrite, kFullAccess)

struct Entry {
  std::string path;
  Access mode = Access::kReadOnly;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (path, mode))
TELLUNE_JSON_RECORD(Entry)

struct Document {
  std::optional<std::string> server_url;
  bool onboarded = false;
  double size = 1.0;
  std::string connection_revision;
  std::vector<Entry> entries;
};
BOOST_DESCRIBE_STRUCT(Document, (), (server_url, onboarded, size, connection_revision, entries))
TELLUNE_JSON_RECORD(Document, .defaults = true)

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

std::string document_text() {
  Document document;
  document.server_url = "https://morvik.example.com/";
  document.connection_revision = "6f1c1f58-3a3e-4b7a-9d55-0f8f0ad0d2b1";
  for (int i = 0; i < 1000; ++i) {
    document.entries.push_back({"/home/person/projects/workspace-" + std::to_string(i) + "/src",
                                static_cast<Access>(i % 3)});
  }
  return tellune::json::write(document, tellune::json::Layout::kPretty);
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
  read_text<Document>(state, document_text());
}
void BM_WriteSettings(benchmark::State& state) {
  write_text<Document>(state, document_text(), tellune::json::Layout::kPretty);
}

BENCHMARK(BM_ReadFrame);
BENCHMARK(BM_WriteFrame);
BENCHMARK(BM_ReadSettings);
BENCHMARK(BM_WriteSettings);

}  // namespace bench
