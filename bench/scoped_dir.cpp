// Opening and reading a file three levels down through a confined folder handle, against a
// plain open() of its absolute path. The ratio benchmark runs both in turn and reports
// `ratio` = confined time / plain time.

#include "platform/scoped_dir.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tellune::platform::ScopedDir;
using tellune::platform::UniqueFd;

constexpr const char* kRelative = "a/b/c/file.txt";

// A temporary folder holding a/b/c/file.txt (4 KiB), removed at exit.
struct Tree {
  fs::path root;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "tellune-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "a/b/c");
    std::ofstream(root / kRelative) << std::string(4096, 'x');
  }
  ~Tree() { fs::remove_all(root); }
};

const Tree& tree() {
  static const Tree instance;
  return instance;
}

void read_all(int fd) {
  std::array<char, 8192> buffer;
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  benchmark::DoNotOptimize(buffer);
}

void plain_open_read(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  read_all(fd.get());
}

void confined_open_read(const ScopedDir& dir) {
  auto fd = dir.open(kRelative, {});
  read_all(fd->get());
}

void BM_PlainOpenRead(benchmark::State& state) {
  const std::string path = (tree().root / kRelative).string();
  for (auto _ : state)
    plain_open_read(path);
}
BENCHMARK(BM_PlainOpenRead);

void BM_ConfinedOpenRead(benchmark::State& state) {
  const ScopedDir dir = ScopedDir::open_folder(tree().root).value();
  for (auto _ : state)
    confined_open_read(dir);
}
BENCHMARK(BM_ConfinedOpenRead);

void BM_ConfinedToPlainRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string path = (tree().root / kRelative).string();
  const ScopedDir dir = ScopedDir::open_folder(tree().root).value();
  Clock::duration plain{};
  Clock::duration confined{};
  for (auto _ : state) {
    const auto start = Clock::now();
    plain_open_read(path);
    const auto middle = Clock::now();
    confined_open_read(dir);
    confined += Clock::now() - middle;
    plain += middle - start;
  }
  state.counters["ratio"] =
      static_cast<double>(confined.count()) / static_cast<double>(plain.count());
}
BENCHMARK(BM_ConfinedToPlainRatio);

}  // namespace
