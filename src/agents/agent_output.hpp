#pragma once

// What one adapter writes, as its session keeps it: the lines of its standard output in a
// bounded buffer read by cursor, the end of its standard error, and its exit code. The buffer
// drops whole lines from the front and keeps numbering them, so a reader that keeps up never
// sees a gap and one that falls behind learns that lines were lost.
//
// Every change wakes every reader waiting at that moment; a reader takes `version()` before it
// reads and waits with it, so a change between its read and its wait is not lost.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/change_notice.hpp"
#include "base/result.hpp"

namespace tellune::agents {

// One output line, without its line feed.
inline constexpr std::size_t kMaxOutputLine = 4'194'304;
// What all kept lines may cost together: each its text and kKeptLineOverhead.
inline constexpr std::size_t kMaxKeptOutput = 16'777'216;
// What keeping one line costs besides its text: the string the queue holds and the allocator's
// own record of its text. Charged so that a flood of short or empty lines stays as bounded as
// one of long lines.
inline constexpr std::size_t kKeptLineOverhead = 64;
inline constexpr std::size_t kMaxLinesPerRead = 256;
inline constexpr std::size_t kErrorTailBytes = 8192;
inline constexpr std::size_t kErrorChunkBytes = 4096;

inline constexpr std::string_view kOutputLost =
    "The agent wrote more than the app keeps; its output was lost.";

// One read from a cursor.
struct OutputRead {
  std::vector<std::string> lines{};
  // The cursor of the next line to read.
  std::uint64_t cursor = 0;
  // Given only once the adapter has ended and every line has been read.
  std::optional<std::int32_t> exit{};
  // The error tail as text (invalid UTF-8 replaced), with `exit`.
  std::optional<std::string> error_tail{};
};

class AgentOutput {
 public:
  AgentOutput() = default;
  AgentOutput(const AgentOutput&) = delete;
  AgentOutput& operator=(const AgentOutput&) = delete;

  // Appends a line (valid UTF-8), dropping the oldest lines while the kept ones cost more than
  // kMaxKeptOutput.
  void push_line(std::string line);
  // Appends a chunk of standard error, keeping the last kErrorTailBytes bytes (the cut may fall
  // inside a character).
  void append_error_tail(std::string_view chunk);
  // Records the exit code; set once the adapter has ended and both streams are read.
  void set_exit(std::int32_t code);

  // At most kMaxLinesPerRead lines from `cursor` (a cursor past the end gives none and stays),
  // or kOutputLost (io) when `cursor` lies before the oldest kept line.
  Result<OutputRead> read_lines(std::uint64_t cursor) const;

  std::uint64_t version() const noexcept { return changed_.version(); }
  // Returns once something changed after `version()` gave `seen`.
  boost::asio::awaitable<void> wait_for_change(std::uint64_t seen) { return changed_.wait(seen); }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  // The cursor of the oldest kept line: how many lines were dropped so far.
  std::uint64_t first_cursor_ = 0;
  // What the kept lines cost (see kKeptLineOverhead).
  std::size_t kept_cost_ = 0;
  std::string error_tail_;
  std::optional<std::int32_t> exit_;
  async::ChangeNotice changed_;
};

}  // namespace tellune::agents
