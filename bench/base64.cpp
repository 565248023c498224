// Encoding and decoding a 4 MB buffer, the size of a large screenshot, through base64.

#include "base/base64.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(1);
  std::string bytes(size, '\0');
  for (char& b : bytes)
    b = static_cast<char>(random());
  return bytes;
}

const std::string& buffer() {
  static const std::string bytes = random_bytes(4 << 20);
  return bytes;
}

void BM_Encode(benchmark::State& state) {
  const std::string& bytes = buffer();
  for (auto _ : state)
    benchmark::DoNotOptimize(tellune::base64_encode(bytes, tellune::kBase64Standard));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  const std::string text = tellune::base64_encode(buffer(), tellune::kBase64Standard);
  for (auto _ : state)
    benchmark::DoNotOptimize(tellune::base64_decode(text, tellune::kBase64Standard));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode);

}  // namespace
