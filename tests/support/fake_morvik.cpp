#include "tests/support/fake_morvik.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cctype>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "tests/support/build_tree.hpp"
#include "tests/support/line_reader.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// Debian's interpreter, which has aiohttp; another python may come first on PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake-morvik: " + what);
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "route?key=value&…" with every key and value percent-encoded.
std::string with_query(std::string_view route,
                       const std::vector<std::pair<std::string, std::string>>& query) {
  std::string target(route);
  char separator = '?';
  for (const auto& [key, value] : query) {
    target += separator;
    target += percent_encoded(key) + "=" + percent_encoded(value);
    separator = '&';
  }
  return target;
}

std::vector<std::pair<std::string, std::string>> query_of(const JournalFilters& filters) {
  return {filters.begin(), filters.end()};
}

std::string seconds_text(FakeMorvik::Seconds timeout) {
  return std::to_string(timeout.count());
}

std::vector<json::object> objects_of(const json::value& list) {
  std::vector<json::object> out;
  for (const json::value& item : list.as_array())
    out.push_back(item.as_object());
  return out;
}

}  // namespace

std::vector<std::string> request_lines(const std::vector<boost::json::object>& requests) {
  std::vector<std::string> lines;
  for (const boost::json::object& request : requests) {
    lines.push_back(std::string(request.at("method").as_string()) + " " +
                    std::string(request.at("path").as_string()));
  }
  return lines;
}

std::string journal_fingerprint(std::string_view secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "fp:";
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::filesystem::path FakeMorvik::program() {
  return source_file("tests/support/fake_morvik/fake-morvik");
}

FakeMorvik::FakeMorvik(std::filesystem::path dir, int port_number) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    fail("cannot make a pipe");
  // Everything the child needs is prepared before fork: after it only exec-safe calls run.
  std::string python = kPython;
  std::string script = program().string();
  std::string port = std::to_string(port_number);
  std::string dir_text = dir_.string();
  std::string port_flag = "--port";
  std::string dir_flag = "--dir";
  std::vector<char*> argv{python.data(),   script.data(),   port_flag.data(), port.data(),
                          dir_flag.data(), dir_text.data(), nullptr};
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    fail("cannot start a process");
  }
  if (pid_ == 0) {
    // The server must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
      ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(kPython, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  stdout_fd_ = fds[0];
  try {
    const std::optional<std::string> line = LineReader(stdout_fd_).next(kStartTimeout);
    if (!line)
      fail("no port was announced within 20 seconds");
    const json::value announced = json::parse(*line);
    port_ = static_cast<int>(announced.at("port").to_number<int>());
  } catch (const std::exception&) {
    stop();
    throw;
  }
}

FakeMorvik::~FakeMorvik() {
  stop();
}

void FakeMorvik::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }, kStopTimeout)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

std::string FakeMorvik::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

FakeMorvik::HttpAnswer FakeMorvik::http(std::string_view method, std::string_view target,
                                        std::string_view body,
                                        const std::map<std::string, std::string>& headers,
                                        Seconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  for (const auto& [name, value] : headers)
    request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"),
                                       static_cast<unsigned short>(port_));

  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await stream.async_connect(server, asio::use_awaitable);
        co_await http::async_write(stream, request, asio::use_awaitable);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      },
      [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      fail(std::string(method) + " " + std::string(target) + ": " + error.what());
    }
  }
  return HttpAnswer{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

json::object FakeMorvik::control(std::string_view method, std::string_view route,
                                 const json::value& body, Seconds timeout) {
  const std::string target = "/__test/" + std::string(route);
  std::map<std::string, std::string> headers;
  if (!body.is_null())
    headers["Content-Type"] = "application/json";
  const HttpAnswer answer = http(
      method, target, body.is_null() ? std::string() : json::serialize(body), headers, timeout);
  if (answer.status >= 400) {
    fail(std::string(method) + " " + target + " answered " + std::to_string(answer.status) + ": " +
         answer.body);
  }
  return answer.body.empty() ? json::object() : json::parse(answer.body).as_object();
}

void FakeMorvik::add_pairing_code(std::string_view code, std::string_view state,
                                  std::string_view email) {
  control("POST", "codes", json::object{{"code", code}, {"state", state}, {"email", email}});
}

IssuedSession FakeMorvik::open_session(std::string_view email) {
  const json::object answer = control("POST", "sessions", json::object{{"email", email}});
  return IssuedSession{
      json::value_to<std::string>(answer.at("sid")),
      json::value_to<std::string>(answer.at("sub")),
      json::value_to<std::string>(answer.at("access_token")),
      json::value_to<std::string>(answer.at("refresh_token")),
  };
}

json::array FakeMorvik::sessions() {
  return control("GET", "sessions").at("sessions").as_array();
}

void FakeMorvik::override_endpoint(std::string_view endpoint, json::object how) {
  how["endpoint"] = endpoint;
  control("POST", "override", how);
}

void FakeMorvik::fail_next(std::string_view endpoint, int status, int times) {
  override_endpoint(endpoint, json::object{{"status", status}, {"times", times}});
}

void FakeMorvik::clear_override(std::string_view endpoint) {
  control("POST", "override", json::object{{"endpoint", endpoint}, {"clear", true}});
}

void FakeMorvik::set_handshake(std::string_view mode) {
  control("POST", "handshake", json::object{{"mode", mode}});
}

int FakeMorvik::wait_device(Seconds timeout) {
  const json::object answer =
      control("POST", "device", json::object{{"timeout", timeout.count()}}, timeout + Seconds(10));
  return static_cast<int>(answer.at("conn").to_number<int>());
}

std::string FakeMorvik::call(std::string_view op, std::optional<json::value> args,
                             std::string_view id) {
  json::object body{{"op", op}};
  if (args)
    body["args"] = *args;
  if (!id.empty())
    body["id"] = id;
  return json::value_to<std::string>(control("POST", "call", body, Seconds(40)).at("id"));
}

void FakeMorvik::cancel(std::string_view id) {
  control("POST", "cancel", json::object{{"id", id}}, Seconds(40));
}

void FakeMorvik::send_text(std::string_view text) {
  control("POST", "send", json::object{{"text", text}}, Seconds(40));
}

std::vector<json::object> FakeMorvik::results(std::string_view id, std::size_t count,
                                              Seconds timeout) {
  const std::string target = with_query("result", {{"id", std::string(id)},
                                                   {"count", std::to_string(count)},
                                                   {"timeout", seconds_text(timeout)}});
  return objects_of(control("GET", target, nullptr, timeout + Seconds(10)).at("results"));
}

json::object FakeMorvik::result(std::string_view id, Seconds timeout) {
  return results(id, 1, timeout).front();
}

void FakeMorvik::close_device(int code, std::string_view reason) {
  control("POST", "close", json::object{{"code", code}, {"reason", reason}});
}

void FakeMorvik::drop_device() {
  control("POST", "drop", json::object{});
}

void FakeMorvik::pause_reading(bool paused) {
  control("POST", "reading", json::object{{"paused", paused}});
}

void FakeMorvik::revoke(std::optional<std::string> sid, std::optional<int> close_code) {
  json::object body;
  if (sid)
    body["sid"] = *sid;
  body["close_code"] = close_code ? json::value(*close_code) : json::value(nullptr);
  control("POST", "revoke", body);
}

std::vector<json::object> FakeMorvik::journal(const JournalFilters& filters, int after) {
  auto query = query_of(filters);
  query.emplace_back("after", std::to_string(after));
  return objects_of(control("GET", with_query("log", query)).at("records"));
}

std::vector<json::object> FakeMorvik::wait_journal(const JournalFilters& filters, std::size_t count,
                                                   Seconds timeout, int after) {
  auto query = query_of(filters);
  query.emplace_back("after", std::to_string(after));
  query.emplace_back("count", std::to_string(count));
  query.emplace_back("timeout", seconds_text(timeout));
  return objects_of(
      control("GET", with_query("wait", query), nullptr, timeout + Seconds(10)).at("records"));
}

std::vector<json::object> FakeMorvik::requests(int after) {
  return journal({{"kind", "http"}}, after);
}

std::vector<json::object> FakeMorvik::wait_reports(const JournalFilters& filters, std::size_t count,
                                                   Seconds timeout) {
  JournalFilters all = filters;
  all["kind"] = "report";
  std::vector<json::object> reports;
  for (const json::object& record : wait_journal(all, count, timeout))
    reports.push_back(record.at("report").as_object());
  return reports;
}

void FakeMorvik::set_page_script(std::string_view script) {
  const HttpAnswer answer =
      http("PUT", "/__test/page.js", script, {{"Content-Type", "text/javascript"}});
  if (answer.status >= 400)
    fail("PUT /__test/page.js answered " + std::to_string(answer.status) + ": " + answer.body);
}

bool FakeMorvik::journal_contains(std::string_view text) const {
  return read_file(journal_path()).find(text) != std::string::npos;
}

}  // namespace tellune::testing
