#pragma once

// Waiting in tests for something that happens in another process or thread: the condition is
// asked again every few milliseconds until it holds or the deadline passes.

#include <chrono>
#include <thread>

namespace tellune::testing {

// Answers whether `done()` held before `timeout` passed.
template <typename Done>
bool poll_until(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tellune::testing
