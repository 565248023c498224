#pragma once

// Reading a child's output line by line with a time limit, so that a test fails instead of
// hanging when the child never answers.

#include <chrono>
#include <optional>
#include <string>

namespace tellune::testing {

class LineReader {
 public:
  // Reads from `fd`, which stays owned by the caller.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; none when the stream ends or `timeout` passes first.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace tellune::testing
