#pragma once

// The one wait of the tests for something that happens in another process or thread and says
// so by no event they can wait on: the condition is asked again every few milliseconds until
// it holds or the ceiling passes. Ceilings are generous, so that a loaded machine still passes
// and a fault fails the test rather than hanging it.

#include <chrono>
#include <thread>

namespace tellune::testing {

// The ceiling of a wait that names none.
inline constexpr std::chrono::seconds kWaitCeiling{30};

// Answers whether `done()` held before `ceiling` passed.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds ceiling = kWaitCeiling) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tellune::testing
