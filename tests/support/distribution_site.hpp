#pragma once

// A download site on loopback (plain or TLS) that answers each request as the test says: a
// body, a generated body of a given size (made while it is sent, never held whole, perhaps cut
// off part of the way), an endless body, or any status with extra headers (a redirect's Location
// among them). It records the targets it was asked for.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace tellune::testing {

// How the site answers one request.
struct DistributionAnswer {
  int status = 200;
  // Extra header lines, "Name: value\r\n" each.
  std::string header_lines{};
  std::string body{};
  // When set, the body is this many bytes, made as they are sent (`body` is then ignored).
  std::optional<std::uint64_t> generated_bytes{};
  // With `generated_bytes`: no Content-Length; the body is chunked instead.
  bool chunked = false;
  // The body never ends: it is sent in chunks until the peer goes away.
  bool endless = false;
  // With `generated_bytes`: the connection closes once this many bytes of the body are sent.
  std::optional<std::uint64_t> cut_after{};
};

class DistributionSite {
 public:
  using Answers = std::function<DistributionAnswer(std::string_view target)>;

  explicit DistributionSite(Answers answers, std::optional<CertificateAndKey> tls = std::nullopt);

  // "{scheme}://{host}:{port}{path}", the scheme "https" when the site speaks TLS.
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;
  // The request targets received, in order.
  std::vector<std::string> targets() const;

 private:
  void serve(Connection& connection);

  Answers answers_;
  bool tls_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  LoopbackServer server_;
};

}  // namespace tellune::testing
