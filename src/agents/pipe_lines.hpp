#pragma once

// A child's output read line by line through a small buffer, for the tools and adapters that
// speak newline-delimited JSON.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "platform/async_process.hpp"

namespace tellune::agents {

inline constexpr std::size_t kPipeReadBuffer = 8192;

class PipeLines {
 public:
  explicit PipeLines(platform::AsyncPipe pipe);

  // The bytes up to and including the next line feed, but at most `max`; fewer without a line
  // feed at the end of the stream, nothing once it has ended.
  boost::asio::awaitable<std::expected<std::string, std::error_code>> read_line(std::size_t max);

 private:
  platform::AsyncPipe pipe_;
  std::vector<char> buffer_;
  std::string pending_;
};

}  // namespace tellune::agents
