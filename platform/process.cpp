#include "platform/process.hpp"

namespace tellune::platform {

void OutputBuffer::append(std::string_view chunk) {
  total_ += chunk.size();
  if (cap_.keep == OutputCap::Keep::kHead) {
    const std::size_t room = cap_.bytes - bytes_.size();
    bytes_.append(chunk.substr(0, std::min(room, chunk.size())));
    return;
  }
  if (chunk.size() >= cap_.bytes) {
    bytes_.assign(chunk.substr(chunk.size() - cap_.bytes));
    return;
  }
  if (bytes_.size() + chunk.size() > 2 * cap_.bytes)
    bytes_.erase(0, bytes_.size() + chunk.size() - cap_.bytes);
  bytes_.append(chunk);
}

std::string_view OutputBuffer::bytes() const {
  std::string_view kept = bytes_;
  if (kept.size() > cap_.bytes)
    kept.remove_prefix(kept.size() - cap_.bytes);
  return kept;
}

std::string OutputBuffer::take() {
  if (bytes_.size() > cap_.bytes)
    bytes_.erase(0, bytes_.size() - cap_.bytes);
  return std::move(bytes_);
}

StreamOutput stream_output(OutputBuffer& buffer, std::optional<std::error_code> error) {
  StreamOutput output;
  output.total = buffer.total();
  output.bytes = buffer.take();
  output.error = error;
  return output;
}

Error start_failure(std::error_code error) {
  return Error{"The command could not start: " + error.message(), ErrorKind::kIo};
}

std::vector<std::string> pathext_candidates(std::string_view command,
                                            std::optional<std::string_view> pathext) {
  const std::string_view list = pathext.value_or(kDefaultPathExt);
  std::vector<std::string> candidates{std::string(command)};
  std::size_t start = 0;
  while (true) {
    const std::size_t end = list.find(';', start);
    candidates.push_back(std::string(command) + std::string(list.substr(start, end - start)));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return candidates;
}

std::vector<std::string> split_windows_path_list(std::string_view list) {
  std::vector<std::string> entries;
  if (list.empty())
    return entries;
  std::string current;
  bool quoted = false;
  for (const char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

std::int32_t signed_exit_code(std::uint32_t code) {
  return static_cast<std::int32_t>(code);
}

}  // namespace tellune::platform
