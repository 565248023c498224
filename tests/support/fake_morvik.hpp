#pragma once

// FakeMorvik runs tests/support/fake_morvik/fake-morvik, a Morvik-like server on 127.0.0.1,
// as a child process of the test and drives it over its control API: pairing codes, device
// sessions, forced answers, calls and cancellations on the device socket, its results, closes
// with a code, revocation, and the journal of every request and frame (where every token and
// pairing code appears only as journal_fingerprint of it).
//
// Every method throws std::runtime_error when the server cannot be reached or refuses, so a
// test fails at the step that went wrong.

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellune::testing {

// The account fake-morvik links devices to unless a test names another.
inline constexpr std::string_view kFakeMorvikEmail = "person@example.com";

// How the journal shows a secret: "fp:" and the first 12 hex digits of its SHA-256.
std::string journal_fingerprint(std::string_view secret);

// Each journal record of a request (FakeMorvik::requests) as "METHOD /path".
std::vector<std::string> request_lines(const std::vector<boost::json::object>& requests);

// A device session made directly through the control API, with its first token pair.
struct IssuedSession {
  std::string sid;
  std::string sub;
  std::string access_token;
  std::string refresh_token;
};

// Journal filters: dotted member names ("kind", "path", "frame.type") and the text the
// member must equal (JSON text for numbers and booleans, "null" for a missing member).
using JournalFilters = std::map<std::string, std::string>;

class FakeMorvik {
 public:
  using Seconds = std::chrono::duration<double>;

  // Starts the server on `port`, or a free port, with its journal and page script in `dir`,
  // created when missing. Returns once the server listens.
  explicit FakeMorvik(std::filesystem::path dir, int port = 0);
  // Stops the server: SIGTERM, then SIGKILL when it has not ended within 5 seconds.
  ~FakeMorvik();
  FakeMorvik(const FakeMorvik&) = delete;
  FakeMorvik& operator=(const FakeMorvik&) = delete;

  // The server program, for a test that runs it another way.
  static std::filesystem::path program();

  int port() const { return port_; }
  // "http://127.0.0.1:P/": the server address a person would type.
  std::string url() const;
  const std::filesystem::path& dir() const { return dir_; }
  // The journal file, one JSON object a line.
  std::filesystem::path journal_path() const { return dir_ / "log.jsonl"; }

  // One plain request to the server as the application would send it: `method` on
  // `target`, with exactly these headers besides Host.
  struct HttpAnswer {
    int status = 0;
    std::string body;
  };
  HttpAnswer http(std::string_view method, std::string_view target, std::string_view body = {},
                  const std::map<std::string, std::string>& headers = {},
                  Seconds timeout = Seconds(30));

  // One control request: `method` on "/__test/" + `route`, with a JSON body unless null.
  // Gives the answer's object; a status of 400 or above throws with the server's detail.
  boost::json::object control(std::string_view method, std::string_view route,
                              const boost::json::value& body = nullptr,
                              Seconds timeout = Seconds(30));

  // Pairing codes: `state` is "valid", "expired" or "used".
  void add_pairing_code(std::string_view code, std::string_view state = "valid",
                        std::string_view email = kFakeMorvikEmail);
  IssuedSession open_session(std::string_view email = kFakeMorvikEmail);
  // Every session as {sid, sub, email, refresh_token, revoked, app}.
  boost::json::array sessions();

  // Forces the answers of one endpoint ("endpoints", "refresh", "preview", "redeem",
  // "registration", "logout" or "device"): `how` may hold status, body (raw text), delay
  // (seconds), times (default 1; 0 keeps it until cleared) and, for "refresh", hold (seconds
  // the normal answer waits after the pair was renewed).
  void override_endpoint(std::string_view endpoint, boost::json::object how);
  // Answers the next `times` requests of `endpoint` with `status`.
  void fail_next(std::string_view endpoint, int status, int times = 1);
  void clear_override(std::string_view endpoint);
  // "normal", "no_subprotocol", "foreign_subprotocol", "hang" (never answers the upgrade),
  // "mute" (opens the socket, then answers nothing, not even a ping) or "deaf_to_close" (reads
  // the device's close frame, journaled as "ws_in" with "close", never answers it and holds
  // the connection until the device drops it).
  void set_handshake(std::string_view mode);

  // The newest open device socket's id, waiting for one to open.
  int wait_device(Seconds timeout = Seconds(10));
  // Sends a call frame to the newest device socket (waiting for one); gives the call's id,
  // `id` when given, else one the server picks. Without `args` the frame has none.
  std::string call(std::string_view op,
                   std::optional<boost::json::value> args = boost::json::object{},
                   std::string_view id = {});
  void cancel(std::string_view id);
  // Sends any text message, readable frame or not.
  void send_text(std::string_view text);
  // The result frames the device sent for `id`, waiting until there are `count` of them.
  std::vector<boost::json::object> results(std::string_view id, std::size_t count = 1,
                                           Seconds timeout = Seconds(10));
  boost::json::object result(std::string_view id, Seconds timeout = Seconds(10));
  // Closes the newest device socket with a close frame, or drops its TCP connection.
  void close_device(int code, std::string_view reason = {});
  void drop_device();
  // Stops reading the newest device socket, so that what the device sends waits in the
  // connection, or reads it again.
  void pause_reading(bool paused);
  // Revokes one session (or all): its tokens stop working; its open sockets close with
  // `close_code` unless that is empty.
  void revoke(std::optional<std::string> sid = std::nullopt, std::optional<int> close_code = 4403);

  // Journal records after `after` (their "seq") that match every filter.
  std::vector<boost::json::object> journal(const JournalFilters& filters = {}, int after = 0);
  // Waits until `count` records match; throws, quoting what came, when they do not in time.
  std::vector<boost::json::object> wait_journal(const JournalFilters& filters,
                                                std::size_t count = 1,
                                                Seconds timeout = Seconds(10), int after = 0);
  // The application's requests (journal kind "http") in the order they were answered.
  std::vector<boost::json::object> requests(int after = 0);
  // What the console pages reported ("report" records' payloads), matching "report."
  // prefixed filters such as {"report.command", "device_status"}.
  std::vector<boost::json::object> wait_reports(const JournalFilters& filters,
                                                std::size_t count = 1,
                                                Seconds timeout = Seconds(10));

  // The script every console page runs after its own (window.fakeMorvik.invoke(name, args)
  // calls a command and reports the outcome).
  void set_page_script(std::string_view script);

  // Whether the journal file holds this text verbatim anywhere.
  bool journal_contains(std::string_view text) const;

 private:
  void stop();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

}  // namespace tellune::testing
