#pragma once

// Stand-ins for a local browser: a DevTools endpoint on loopback ("/json/list" and the page's
// websocket) whose answers a test scripts, and a browser executable (a /bin/sh script) that
// records how it was started and names that endpoint in its profile's "DevToolsActivePort".

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace tellune::testing {

class FakeDevtools {
 public:
  // What the page socket does with one message it got: the texts it sends back, in order, and
  // whether it then closes the socket.
  struct Replies {
    std::vector<std::string> texts;
    bool close = false;
  };
  // Called with each message the page socket receives, parsed (an empty object when it is not
  // a JSON object).
  using Responder = std::function<Replies(const boost::json::object& message)>;

  // Answers every command with an empty `result`, by default.
  explicit FakeDevtools(Responder responder = {});
  ~FakeDevtools();

  unsigned short port() const { return server_.port(); }
  // "ws://127.0.0.1:<port>/devtools/page/fake".
  std::string page_url() const;
  // The body "/json/list" answers; by default one page at page_url().
  void set_list(std::string body);
  void set_responder(Responder responder);

  // Every text message the page sockets received, in order.
  std::vector<std::string> received() const;
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;

  // `{"id":<id>,"result":<result>}`.
  static std::string answer(std::uint64_t id, const std::string& result = "{}");

 private:
  void serve(Connection& connection);

  struct Shared {
    mutable std::mutex mutex;
    std::optional<std::string> list;
    Responder responder;
    std::vector<std::string> received;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  LoopbackServer server_;
};

// Writes an executable script at `path` standing in for a browser. It writes its arguments,
// one a line, to `path` + ".args" and its process id to `path` + ".pid"; when `port` is given
// it names that port in "DevToolsActivePort" of its --user-data-dir; then it runs `then`
// (shell text; by default it waits for a long time without reading anything).
void write_fake_browser(const std::filesystem::path& path, std::optional<unsigned short> port,
                        const std::string& then = "exec /bin/sleep 600");

// The processes of the group `group` that have not ended (zombies left to the system's
// reaper do not count).
std::vector<pid_t> living_group_members(pid_t group);

}  // namespace tellune::testing
