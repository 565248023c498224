#include "src/agents/agent_output.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tellune::agents {

namespace {

std::size_t kept_cost(const std::string& line) {
  return line.size() + kKeptLineOverhead;
}

}  // namespace

void AgentOutput::push_line(std::string line) {
  // A line read in pieces may hold up to twice its size; kept, it holds only its text.
  line.shrink_to_fit();
  {
    std::lock_guard lock(mutex_);
    kept_cost_ += kept_cost(line);
    lines_.push_back(std::move(line));
    while (kept_cost_ > kMaxKeptOutput && !lines_.empty()) {
      kept_cost_ -= kept_cost(lines_.front());
      lines_.pop_front();
      ++first_cursor_;
    }
  }
  changed_.notify();
}

void AgentOutput::append_error_tail(std::string_view chunk) {
  {
    std::lock_guard lock(mutex_);
    error_tail_.append(chunk);
    if (error_tail_.size() > kErrorTailBytes)
      error_tail_.erase(0, error_tail_.size() - kErrorTailBytes);
  }
  changed_.notify();
}

void AgentOutput::set_exit(std::int32_t code) {
  {
    std::lock_guard lock(mutex_);
    exit_ = code;
  }
  changed_.notify();
}

Result<OutputRead> AgentOutput::read_lines(std::uint64_t cursor) const {
  std::lock_guard lock(mutex_);
  if (cursor < first_cursor_)
    return fail(ErrorKind::kIo, std::string(kOutputLost));
  const std::uint64_t end = first_cursor_ + lines_.size();
  OutputRead read{.cursor = cursor};
  if (cursor < end) {
    const auto from = lines_.begin() + static_cast<std::ptrdiff_t>(cursor - first_cursor_);
    const auto count = std::min<std::uint64_t>(end - cursor, kMaxLinesPerRead);
    read.lines.assign(from, from + static_cast<std::ptrdiff_t>(count));
    read.cursor += count;
  }
  if (read.cursor >= end && exit_) {
    read.exit = exit_;
    read.error_tail = decode_utf8_lossy(error_tail_);
  }
  return read;
}

}  // namespace tellune::agents
