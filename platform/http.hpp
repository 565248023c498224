#pragma once

// The HTTP client: one exchange per request, carried out by libcurl.
//
// Every option that changes what a peer sees is the request's own: nothing is added behind the
// caller's back (no `Accept`, no `Expect: 100-continue`, no form content type, no
// `User-Agent` unless one is given). TLS always verifies the peer against the system's
// certificate authorities and checks the host name. A `localhost` name only ever reaches
// 127.0.0.1 or ::1 and never goes through a proxy (see platform/localhost.hpp).
//
// `perform` blocks its thread; `fetch` runs it on the blocking pool and is the form the
// asynchronous code awaits. Each request uses its own connection, which ends with it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "platform/header_check.hpp"

namespace tellune::platform::http {

// Whether the request may go through a proxy.
enum class ProxyPolicy {
  // The system's proxy settings: the `http_proxy`, `https_proxy` (or `HTTPS_PROXY`),
  // `all_proxy` and `no_proxy` variables of the environment.
  kSystem,
  // Always a direct connection, whatever the environment says.
  kNone,
};

// Asked before each redirect is followed, with the absolute address the answer redirects to and
// the number of addresses already requested in this exchange (the first one included). An error
// ends the exchange with `Stage::kRedirect` and the error's message. A request without a policy
// follows no redirect: the redirect answer itself is the response.
//
// Whatever the policy says, a redirect from https to another scheme is refused, and a redirect
// to another origin (scheme, host or port) carries none of the request's headers but the
// `Content-Type` of a body that still goes with it: no `Authorization`, no `Cookie`, nothing
// the caller meant for the first server.
using RedirectPolicy = std::function<Result<void>(std::string_view next_url, int requested)>;

// Told after each chunk of a body streamed to a file has been written: the bytes received so far
// and the length the server announced, if any. An error ends the exchange with
// `Stage::kTarget` and the error's message.
using ProgressCallback =
    std::function<Result<void>(std::uint64_t received, std::optional<std::uint64_t> total)>;

using platform::Header;

// Streams the answer body to a file (created, or truncated when it exists) with a running
// SHA-256 digest. Only an answer whose status is below 400 is written: any other answer ends the
// exchange after its headers and creates no file. The file is flushed to disk before `perform`
// returns; on a failure it may be left partly written, for the caller to remove.
struct FileTarget {
  std::filesystem::path path;
  ProgressCallback on_progress;
};

struct Request {
  // An HTTP token, sent as given ("GET", "POST", "DELETE", ...).
  std::string method = "GET";
  // An absolute http or https address.
  std::string url;
  // Sent in this order after the client's own `Host` (and `Content-Length` when there is a
  // body). A name that is not a token, or a value holding CR, LF or NUL, fails the request
  // before anything is sent.
  std::vector<Header> headers;
  // Sent for every method but GET and HEAD, also when empty (as `Content-Length: 0`).
  std::string body;
  // Empty: no `User-Agent` header.
  std::string user_agent;
  // From the start of connecting until the whole answer body is read; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // For the TCP connection and the TLS negotiation; zero means curl's default (300 s).
  std::chrono::milliseconds connect_timeout{0};
  ProxyPolicy proxy = ProxyPolicy::kSystem;
  RedirectPolicy redirects;
  // The largest answer body kept or written; checked before each chunk is kept, so an answer of
  // exactly this size passes and one byte more fails with `Stage::kTooLarge`.
  std::optional<std::uint64_t> max_body;
  // Without a file target the body is kept in `Response::body`.
  std::optional<FileTarget> to_file;
#ifdef TELLUNE_TEST_HOOKS
  // Test builds only: the PEM certificate authority the peer must chain to, in place of the
  // system's. Verification itself is never turned off.
  std::string test_root_ca_pem;
#endif
};

struct Response {
  long status = 0;
  // The headers of the final answer in arrival order, names in lower case.
  std::vector<Header> headers;
  // The body, unless it went to a file.
  std::string body;
  // Bytes of the body received (kept or written).
  std::uint64_t body_size = 0;
  // The length the server announced, if any.
  std::optional<std::uint64_t> content_length;
  // With a file target: the SHA-256 digest of the bytes written, 64 lower-case hexadecimal
  // characters.
  std::string sha256;
  // The address that gave this answer (the request's, or the last redirect's).
  std::string url;

  // The first value of a header, by its lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where an exchange failed, so that each caller can word the failure as it must.
enum class Stage {
  // Before the status line and headers of the answer arrived: a bad request, a refused or
  // timed-out connection, a TLS refusal, no answer in time.
  kSend,
  // After the headers: the body broke off, or the time-out passed while it was read.
  kBody,
  // The body grew over `max_body`.
  kTooLarge,
  // The redirect policy refused a redirect.
  kRedirect,
  // The file target could not be written, or the progress callback failed.
  kTarget,
  // The request was cancelled.
  kCancelled,
};

struct Failure {
  Stage stage;
  // One sentence: curl's description, the policy's or callback's message, or the system's.
  std::string message;
};

template <typename T>
using HttpResult = std::expected<T, Failure>;

// Cancels a `perform` from another thread: the transfer stops at once and `perform` returns
// `Stage::kCancelled`. Cancelling before `perform` starts makes it return at once. Thread-safe.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void cancel();
  bool cancelled() const;

 private:
  friend class Transfer;
  struct State;
  std::unique_ptr<State> state_;
};

// Carries out the exchange on the calling thread.
HttpResult<Response> perform(const Request& request, const CancelSignal* cancel = nullptr);

// Carries out the exchange on the runtime's blocking pool. Cancelling the awaiting operation
// (through its cancellation slot), or destroying the awaiting coroutine, abandons the request
// at once: the caller resumes with `Stage::kCancelled` and the transfer stops.
boost::asio::awaitable<HttpResult<Response>> fetch(async::Runtime& runtime, Request request);

}  // namespace tellune::platform::http
