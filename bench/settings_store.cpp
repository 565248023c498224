// The settings store on a file with 1,000 folder grants: a load, and one setter (which reads,
// changes and rewrites the file under the lock, flushing it to disk).

#include "src/settings/settings_store.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace bench {
namespace {

namespace fs = std::filesystem;
using tellune::settings::Grant;
using tellune::settings::Settings;
using tellune::settings::SettingsStore;

// A configuration folder in the system's temporary folder, removed afterwards.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tellune-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void fill(SettingsStore& store) {
  Settings settings;
  settings.server_url = "https://morvik.example.com/";
  for (int i = 0; i < 1000; ++i) {
    settings.local_grants.push_back(
        {"/home/person/projects/workspace-" + std::to_string(i) + "/src",
         static_cast<Grant::Mode>(i % 3)});
  }
  if (!store.save_settings(settings))
    throw std::runtime_error("cannot write the settings");
}

void BM_LoadSettings(benchmark::State& state) {
  const Folder folder;
  SettingsStore store(folder.path());
  fill(store);
  for (auto _ : state) {
    auto loaded = store.load_settings();
    if (loaded.notice)
      state.SkipWithError(loaded.notice->c_str());
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_SetterOnLargeFile(benchmark::State& state) {
  const Folder folder;
  SettingsStore store(folder.path());
  fill(store);
  for (auto _ : state) {
    auto saved = store.toggle_blobby();
    if (!saved)
      state.SkipWithError(saved.error().message.c_str());
    benchmark::DoNotOptimize(saved);
  }
}

BENCHMARK(BM_LoadSettings);
BENCHMARK(BM_SetterOnLargeFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
