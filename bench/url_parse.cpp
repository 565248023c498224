// Parsing the addresses the application handles most: server addresses as a person types
// them, socket and API addresses, and console paths resolved against a server address.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "base/url/url.hpp"

namespace {

constexpr std::array<std::string_view, 8> kAddresses = {
    "https://morvik.example.com",
    "https://morvik.example.com:8443/",
    "HTTPS://Morvik.Example.COM/console/agents?tab=runs#latest",
    "http://127.0.0.1:8080/api/v1/device",
    "wss://morvik.example.com/api/v1/device/socket",
    "http://[::1]:3000/",
    "https://agents.internal.example.org/console/workspaces/42/routines/7",
    "morvik://open/console/agents?id=3f2a",
};

constexpr std::array<std::string_view, 6> kConsolePaths = {
    "/console",
    "/console/agents?tab=runs",
    "/api/v1/endpoints",
    "../settings",
    "/console/workspaces/42/routines/7#history",
    "chat?session=abc123",
};

void BM_ParseServerAddresses(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view input : kAddresses)
      benchmark::DoNotOptimize(tellune::url::Url::parse(input));
  }
  state.SetItemsProcessed(state.iterations() * kAddresses.size());
}
BENCHMARK(BM_ParseServerAddresses);

void BM_ResolveConsolePaths(benchmark::State& state) {
  const tellune::url::Url base = *tellune::url::Url::parse("https://morvik.example.com/console/");
  for (auto _ : state) {
    for (std::string_view input : kConsolePaths)
      benchmark::DoNotOptimize(tellune::url::Url::parse(input, &base));
  }
  state.SetItemsProcessed(state.iterations() * kConsolePaths.size());
}
BENCHMARK(BM_ResolveConsolePaths);

}  // namespace
