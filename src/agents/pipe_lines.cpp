#include "src/agents/pipe_lines.hpp"

#include <algorithm>

namespace tellune::agents {

namespace asio = boost::asio;

PipeLines::PipeLines(platform::AsyncPipe pipe) : pipe_(std::move(pipe)), buffer_(kPipeReadBuffer) {}

asio::awaitable<std::expected<std::string, std::error_code>> PipeLines::read_line(std::size_t max) {
  std::string line;
  while (true) {
    const std::size_t feed = pending_.find('\n');
    const std::size_t take =
        std::min(feed == std::string::npos ? pending_.size() : feed + 1, max - line.size());
    line.append(pending_, 0, take);
    pending_.erase(0, take);
    if (line.size() == max || line.ends_with('\n'))
      co_return line;
    auto got = co_await pipe_.read_some(buffer_);
    if (!got)
      co_return std::unexpected(got.error());
    if (*got == 0)
      co_return line;
    pending_.assign(buffer_.data(), *got);
  }
}

}  // namespace tellune::agents
