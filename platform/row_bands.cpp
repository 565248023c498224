#include "platform/row_bands.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace tellune::platform {
namespace {

constexpr int kFewestRows = 64;

}  // namespace

unsigned row_bands(int rows, unsigned most) {
  return std::clamp<unsigned>(
      std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(rows / kFewestRows)), 1,
      most);
}

int band_start(int rows, unsigned band, unsigned bands) {
  return static_cast<int>(static_cast<long long>(rows) * band / bands);
}

void for_each_band(unsigned bands, const std::function<void(unsigned)>& work) {
  std::vector<std::jthread> helpers;
  for (unsigned band = 1; band < bands; ++band)
    helpers.emplace_back(work, band);
  work(0);
}

}  // namespace tellune::platform
