#include "tests/support/distribution_site.hpp"

#include <algorithm>
#include <sstream>

namespace tellune::testing {

namespace {

std::string chunk_of(std::string_view bytes) {
  std::ostringstream size;
  size << std::hex << bytes.size();
  return size.str() + "\r\n" + std::string(bytes) + "\r\n";
}

bool write_generated(Connection& connection, const DistributionAnswer& answer) {
  const std::string piece(64 * 1024, 'x');
  std::string head =
      "HTTP/1.1 " + std::to_string(answer.status) + " Test\r\n" + answer.header_lines;
  head +=
      answer.chunked || answer.endless
          ? std::string("Transfer-Encoding: chunked\r\n\r\n")
          : "Content-Length: " + std::to_string(answer.generated_bytes.value_or(0)) + "\r\n\r\n";
  if (!connection.write(head))
    return false;
  if (answer.endless) {
    const std::string chunk = chunk_of(piece);
    while (connection.write(chunk)) {
    }
    return false;
  }
  std::uint64_t left = answer.generated_bytes.value_or(0);
  if (answer.cut_after)
    left = std::min(left, *answer.cut_after);
  while (left > 0) {
    const auto now = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    const std::string_view part = std::string_view(piece).substr(0, now);
    if (!connection.write(answer.chunked ? std::string_view(chunk_of(part)) : part))
      return false;
    left -= now;
  }
  if (answer.cut_after)
    return false;
  return !answer.chunked || connection.write("0\r\n\r\n");
}

}  // namespace

DistributionSite::DistributionSite(Answers answers, std::optional<CertificateAndKey> tls)
    : answers_(std::move(answers)),
      tls_(tls.has_value()),
      server_([this](Connection& c) { serve(c); }, std::move(tls)) {}

std::string DistributionSite::url(std::string_view path, std::string_view host) const {
  return server_.url(tls_ ? "https" : "http", path, host);
}

std::vector<std::string> DistributionSite::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void DistributionSite::serve(Connection& connection) {
  while (std::optional<HttpRequest> request = connection.read_request()) {
    {
      std::lock_guard lock(mutex_);
      targets_.emplace_back(request->target());
    }
    const DistributionAnswer answer = answers_(request->target());
    if (!answer.generated_bytes && !answer.endless) {
      if (!connection.answer(answer.status, answer.body, answer.header_lines))
        return;
      continue;
    }
    if (!write_generated(connection, answer))
      return;
  }
}

}  // namespace tellune::testing
