#include "platform/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/async/blocking_call.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "platform/curl_library.hpp"
#include "platform/file_io.hpp"
#include "platform/header_check.hpp"
#include "platform/localhost.hpp"

namespace tellune::platform::http {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string system_error_text(const std::filesystem::path& path, int error) {
  return "Cannot write " + path.string() + ": " + std::strerror(error);
}

// A handle exists only once the library is loaded.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* handle) const {
    (curl().*Free)(handle);
  }
};
using EasyPtr = std::unique_ptr<CURL, Deleter<&CurlLibrary::easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, Deleter<&CurlLibrary::multi_cleanup>>;
using ListPtr = std::unique_ptr<curl_slist, Deleter<&CurlLibrary::slist_free_all>>;
using UrlPtr = std::unique_ptr<CURLU, Deleter<&CurlLibrary::url_cleanup>>;

// The host and port curl itself will connect to, read with curl's own parser so that the
// localhost rule applies to exactly the name curl would otherwise resolve.
struct Target {
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets
  std::string port;

  // Scheme, host and port: what decides whether a redirect stays with the same origin.
  bool same_origin(const Target& other) const {
    return scheme == other.scheme && ascii_lower(host) == ascii_lower(other.host) &&
           port == other.port;
  }
};

std::optional<Target> target_of(const std::string& url) {
  UrlPtr handle(curl().url());
  if (!handle || curl().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<Target> target;
  if (curl().url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl().url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl().url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    target = Target{ascii_lower(scheme), host, port};
  }
  curl().free(scheme);
  curl().free(host);
  curl().free(port);
  return target;
}

// A file that receives the body, with its running digest.
class BodyFile {
 public:
  explicit BodyFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~BodyFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  Result<void> open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      return fail("Cannot create " + path_.string() + ": " + std::strerror(errno));
    }
    return {};
  }

  bool is_open() const { return fd_ >= 0; }

  Result<void> write(std::string_view chunk) {
    digest_.update(chunk);
    if (!write_all(fd_, chunk))
      return fail(system_error_text(path_, errno));
    return {};
  }

  // Flushes and closes the file; gives the digest of everything written.
  Result<std::string> finish() {
    const int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      return fail(system_error_text(path_, errno));
    }
    return to_hex(digest_.finish());
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  Sha256 digest_;
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct CancelSignal::State {
  std::mutex mutex;
  bool cancelled = false;
  CURLM* active = nullptr;
};

CancelSignal::CancelSignal() : state_(std::make_unique<State>()) {}
CancelSignal::~CancelSignal() = default;

void CancelSignal::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  if (state_->active != nullptr) {
    curl().multi_wakeup(state_->active);
  }
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name == name) {
      return header.value;
    }
  }
  return std::nullopt;
}

// One request to one address: the curl handle, its settings and what the callbacks gather.
class Transfer {
 public:
  Transfer(const Request& request, const std::string& url, const std::string& method,
           const std::string* body, const std::vector<Header>& headers, const CancelSignal* cancel)
      : request_(request),
        url_(url),
        method_(method),
        body_(body),
        caller_headers_(headers),
        cancel_(cancel) {}

  // The answer, or why there is none. A followed redirect's body is not kept.
  HttpResult<Response> run(bool follow_redirects, BodyFile* file) {
    follow_redirects_ = follow_redirects;
    file_ = file;
    if (auto setup = configure(); !setup) {
      return std::unexpected(Failure{Stage::kSend, setup.error().message});
    }
    const CURLcode code = drive();
    if (cancel_ != nullptr && cancel_->cancelled()) {
      return std::unexpected(Failure{Stage::kCancelled, "The request was cancelled."});
    }
    if (failure_) {
      return std::unexpected(*failure_);
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && stopped_after_head_)) {
      std::string text =
          error_buffer_[0] != '\0' ? error_buffer_.data() : curl().easy_strerror(code);
      return std::unexpected(
          Failure{head_done_ ? Stage::kBody : Stage::kSend, full_sentence(text)});
    }
    response_.url = url_;
    return std::move(response_);
  }

  // The absolute address of the answer's redirect, if it names one.
  std::optional<std::string> redirect_url() const {
    char* next = nullptr;
    curl().easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr || !is_redirect_status(response_.status)) {
      return std::nullopt;
    }
    return std::string(next);
  }

 private:
  Result<void> configure() {
    if (!is_http_token(method_)) {
      return fail("The request method is not a valid HTTP token.");
    }
    if (auto loaded = load_curl(); !loaded) {
      return fail(loaded.error());
    }
    easy_.reset(curl().easy_init());
    if (!easy_) {
      return fail("The HTTP client could not be created.");
    }
    const std::optional<Target> target = target_of(url_);
    if (!target) {
      return fail("The request address is not a valid URL.");
    }
    CURL* easy = easy_.get();
    auto set = [&](CURLoption option, auto value) {
      return curl().easy_setopt(easy, option, value) == CURLE_OK;
    };
    bool ok = set(CURLOPT_URL, url_.c_str()) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
              set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_ERRORBUFFER, error_buffer_.data()) &&
              set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(CURLOPT_TCP_NODELAY, 1L) && set(CURLOPT_FOLLOWLOCATION, 0L) &&
              set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
              set(CURLOPT_HEADERFUNCTION, &Transfer::on_header) && set(CURLOPT_HEADERDATA, this) &&
              set(CURLOPT_WRITEFUNCTION, &Transfer::on_body) && set(CURLOPT_WRITEDATA, this) &&
              set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.total_timeout.count())) &&
              set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout.count()));
    if (!request_.user_agent.empty()) {
      ok = ok && set(CURLOPT_USERAGENT, request_.user_agent.c_str());
    }
    if (method_ == "GET") {
      ok = ok && set(CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      ok = ok && set(CURLOPT_NOBODY, 1L);
    } else {
      ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size())) &&
           set(CURLOPT_POSTFIELDS, body_->data()) &&
           (method_ == "POST" || set(CURLOPT_CUSTOMREQUEST, method_.c_str()));
    }
    if (auto headers = build_headers(); !headers) {
      return headers;
    }
    ok = ok && set(CURLOPT_HTTPHEADER, headers_.get());
    // A proxy would resolve a `localhost` name on its own side, so such names never use one.
    const bool local = is_localhost_name(target->host);
    if (request_.proxy == ProxyPolicy::kNone || local) {
      ok = ok && set(CURLOPT_PROXY, "");
    }
    if (local) {
      std::string entry = target->host + ":" + target->port + ":";
      for (const auto& address : localhost_addresses()) {
        entry += address.is_v6() ? "[" + address.to_string() + "]," : address.to_string() + ",";
      }
      entry.pop_back();
      resolve_.reset(curl().slist_append(nullptr, entry.c_str()));
      ok = ok && resolve_ && set(CURLOPT_RESOLVE, resolve_.get());
    }
#ifdef TELLUNE_TEST_HOOKS
    if (!request_.test_root_ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(request_.test_root_ca_pem.data()),
                     request_.test_root_ca_pem.size(), CURL_BLOB_COPY};
      ok =
          ok && set(CURLOPT_CAINFO_BLOB, &blob) && set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
#endif
    if (!ok) {
      return fail("The HTTP client refused a request setting.");
    }
    return {};
  }

  Result<void> build_headers() {
    auto append = [&](const std::string& line) {
      curl_slist* grown = curl().slist_append(headers_.get(), line.c_str());
      if (grown == nullptr) {
        return false;
      }
      // The list keeps its head; owning it again must not free it.
      (void)headers_.release();
      headers_.reset(grown);
      return true;
    };
    bool has_accept = false;
    bool has_content_type = false;
    for (const Header& header : caller_headers_) {
      if (auto checked = check_header(header.name, header.value); !checked) {
        return checked;
      }
      const std::string name = ascii_lower(header.name);
      has_accept = has_accept || name == "accept";
      has_content_type = has_content_type || name == "content-type";
      // "Name;" is curl's form of a header sent with an empty value.
      if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value)) {
        return fail("The HTTP client could not hold the request headers.");
      }
    }
    // "Name:" removes a header curl would add by itself.
    bool ok = append("Expect:");
    if (!has_accept) {
      ok = ok && append("Accept:");
    }
    if (!has_content_type) {
      ok = ok && append("Content-Type:");
    }
    if (!ok) {
      return fail("The HTTP client could not hold the request headers.");
    }
    return {};
  }

  CURLcode drive() {
    MultiPtr multi(curl().multi_init());
    if (!multi || curl().multi_add_handle(multi.get(), easy_.get()) != CURLM_OK) {
      return CURLE_OUT_OF_MEMORY;
    }
    if (cancel_ != nullptr) {
      std::lock_guard lock(cancel_->state_->mutex);
      if (cancel_->state_->cancelled) {
        curl().multi_remove_handle(multi.get(), easy_.get());
        return CURLE_ABORTED_BY_CALLBACK;
      }
      cancel_->state_->active = multi.get();
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
      if (curl().multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running > 0) {
        curl().multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      }
      if (cancel_ != nullptr && cancel_->cancelled()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
      }
    }
    if (cancel_ != nullptr) {
      std::lock_guard lock(cancel_->state_->mutex);
      cancel_->state_->active = nullptr;
    }
    curl().multi_remove_handle(multi.get(), easy_.get());
    return result;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->header_line({data, size * count});
    return size * count;
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new block of headers: an interim answer (100 Continue) came before this one.
      response_.headers.clear();
      return;
    }
    if (trim(line).empty()) {
      long status = 0;
      curl().easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        head_done_ = true;
        response_.status = status;
        curl_off_t length = -1;
        curl().easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) {
          response_.content_length = static_cast<std::uint64_t>(length);
        }
      }
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    response_.headers.push_back(
        {ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_chunk({data, size * count}) ? size * count : 0;
  }

  // Keeps one chunk; false stops the transfer.
  bool body_chunk(std::string_view chunk) {
    if (follow_redirects_ && is_redirect_status(response_.status) && response_.header("location")) {
      return true;  // the body of a redirect that is followed is nobody's
    }
    if (file_ != nullptr && response_.status >= 400) {
      stopped_after_head_ = true;
      return false;
    }
    const std::uint64_t size = response_.body_size + chunk.size();
    if (request_.max_body && size > *request_.max_body) {
      failure_ = Failure{Stage::kTooLarge, "The answer is larger than " +
                                               std::to_string(*request_.max_body) + " bytes."};
      return false;
    }
    response_.body_size = size;
    if (file_ == nullptr) {
      response_.body.append(chunk);
      return true;
    }
    if (!file_->is_open()) {
      if (auto opened = file_->open(); !opened) {
        failure_ = Failure{Stage::kTarget, opened.error().message};
        return false;
      }
    }
    if (auto written = file_->write(chunk); !written) {
      failure_ = Failure{Stage::kTarget, written.error().message};
      return false;
    }
    const auto& progress = request_.to_file->on_progress;
    if (progress) {
      if (auto told = progress(size, response_.content_length); !told) {
        failure_ = Failure{Stage::kTarget, told.error().message};
        return false;
      }
    }
    return true;
  }

  const Request& request_;
  const std::string& url_;
  const std::string& method_;
  const std::string* body_;
  const std::vector<Header>& caller_headers_;
  const CancelSignal* cancel_;
  bool follow_redirects_ = false;
  BodyFile* file_ = nullptr;
  EasyPtr easy_;
  ListPtr headers_;
  ListPtr resolve_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  Response response_;
  bool head_done_ = false;
  bool stopped_after_head_ = false;
  std::optional<Failure> failure_;
};

HttpResult<Response> perform(const Request& request, const CancelSignal* cancel) {
  async::assert_blocking_allowed("An HTTP request");
  std::string url = request.url;
  std::string method = request.method;
  const std::string no_body;
  const std::string* body = &request.body;
  std::vector<Header> headers = request.headers;
  const bool follow = static_cast<bool>(request.redirects);
  for (int requested = 1;; ++requested) {
    std::optional<BodyFile> file;
    if (request.to_file) {
      file.emplace(request.to_file->path);
    }
    Transfer transfer(request, url, method, body, headers, cancel);
    HttpResult<Response> answer = transfer.run(follow, file ? &*file : nullptr);
    if (!answer) {
      return answer;
    }
    const std::optional<std::string> next = follow ? transfer.redirect_url() : std::nullopt;
    if (!next) {
      if (file && answer->status < 400) {
        // A body of no bytes still leaves a file, as a download of an empty file should.
        if (!file->is_open()) {
          if (auto opened = file->open(); !opened) {
            return std::unexpected(Failure{Stage::kTarget, opened.error().message});
          }
        }
        auto digest = file->finish();
        if (!digest) {
          return std::unexpected(Failure{Stage::kTarget, digest.error().message});
        }
        answer->sha256 = std::move(*digest);
      }
      return answer;
    }
    const std::optional<Target> from = target_of(url);
    const std::optional<Target> to = target_of(*next);
    if (!from || !to) {
      return std::unexpected(
          Failure{Stage::kRedirect, "The server redirected to an address that is not valid."});
    }
    if (from->scheme == "https" && to->scheme != "https") {
      return std::unexpected(Failure{
          Stage::kRedirect, "The server redirected a secure request to an insecure address."});
    }
    if (auto allowed = request.redirects(*next, requested); !allowed) {
      return std::unexpected(Failure{Stage::kRedirect, allowed.error().message});
    }
    // As browsers do: a 303, and a 301 or 302 after a POST, continue as a GET without a body.
    if (answer->status == 303 ? method != "HEAD" : (answer->status <= 302 && method == "POST")) {
      method = "GET";
      body = &no_body;
    }
    // Credentials and the caller's own headers are meant for the server that was asked; another
    // origin gets none of them, only the type of a body that still goes with the request.
    if (!from->same_origin(*to)) {
      std::erase_if(headers, [&](const Header& header) {
        return body == &no_body || ascii_lower(header.name) != "content-type";
      });
    }
    url = *next;
  }
}

namespace {

// Stops the transfer when the awaiting coroutine goes away, whether it was cancelled or its
// frame destroyed, and takes the cancellation handler back out of the caller's slot.
class AbandonGuard {
 public:
  AbandonGuard(std::shared_ptr<CancelSignal> cancel, boost::asio::cancellation_slot slot)
      : cancel_(std::move(cancel)), slot_(slot) {}
  ~AbandonGuard() {
    if (slot_.is_connected()) {
      slot_.clear();
    }
    cancel_->cancel();
  }
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;

 private:
  std::shared_ptr<CancelSignal> cancel_;
  boost::asio::cancellation_slot slot_;
};

}  // namespace

boost::asio::awaitable<HttpResult<Response>> fetch(async::Runtime& runtime, Request request) {
  namespace asio = boost::asio;
  auto cancel = std::make_shared<CancelSignal>();
  asio::cancellation_signal inner;
  asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) {
    outer.assign([cancel, &inner](asio::cancellation_type type) {
      cancel->cancel();
      inner.emit(type);
    });
  }
  AbandonGuard guard(cancel, outer);
  auto job = runtime.spawn_blocking(
      [request = std::move(request), cancel] { return perform(request, cancel.get()); });
  try {
    co_return co_await asio::co_spawn(
        co_await asio::this_coro::executor, std::move(job),
        asio::bind_cancellation_slot(inner.slot(), asio::use_awaitable));
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) {
      throw;
    }
  }
  co_return std::unexpected(Failure{Stage::kCancelled, "The request was cancelled."});
}

}  // namespace tellune::platform::http
