#pragma once

// Stand-ins for a local browser's DevTools channel: the browser's side of the pipe pair
// (NUL-ended JSON messages) whose answers a test scripts, served on a thread of its own, and a
// browser executable (a bash script) that records how it was started and relays its
// descriptors 3 and 4 to that browser side over a loopback connection.
//
// The fake answers the start's own commands ("Browser.getVersion", "Target.getTargets",
// "Target.attachToTarget") itself, listing the targets a test sets; every other message goes
// to the responder.

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "tests/support/loopback_server.hpp"

namespace tellune::testing {

class FakeDevtools {
 public:
  // What the browser does with one message it got: the texts it sends back, in order, and
  // whether it then closes its end.
  struct Replies {
    std::vector<std::string> texts;
    bool close = false;
  };
  // Called with each message the browser receives, parsed (an empty object when it is not a
  // JSON object).
  using Responder = std::function<Replies(const boost::json::object& message)>;

  // The session the fake hands out for its page.
  static constexpr char kPageSession[] = "fake-session";

  // Answers every command with an empty `result`, by default.
  explicit FakeDevtools(Responder responder = {});
  ~FakeDevtools();
  FakeDevtools(const FakeDevtools&) = delete;
  FakeDevtools& operator=(const FakeDevtools&) = delete;

  // Where fake browsers relay their descriptors to (see write_fake_browser).
  unsigned short port() const { return server_.port(); }

  // A channel served in this process, without a browser: the ends a DevToolsConnection takes.
  struct Ends {
    platform::UniqueFd to_browser;
    platform::UniqueFd from_browser;
  };
  Ends open_pipes();

  // The `targetInfos` array "Target.getTargets" answers; by default one page.
  void set_targets(std::string infos);
  void set_responder(Responder responder);

  // Every message the browser received, in order.
  std::vector<std::string> received() const;

  // `{"id":<id>,"result":<result>}`.
  static std::string answer(std::uint64_t id, const std::string& result = "{}");

 private:
  struct Shared;
  // Serves one channel until its peer closes, `close` is asked for or `stop_fd` is readable.
  static void serve(const std::shared_ptr<Shared>& shared, int in_fd, int out_fd, int stop_fd);

  std::shared_ptr<Shared> shared_;
  // Written to when the fake goes, so that the served pipes stop.
  platform::UniqueFd stop_read_;
  platform::UniqueFd stop_write_;
  std::vector<std::thread> pipe_threads_;
  LoopbackServer server_;
};

// Writes an executable script at `path` standing in for a browser. It writes its arguments,
// one a line, to `path` + ".args" and its process id to `path` + ".pid"; when `port` is given
// it relays its descriptors 3 and 4 to the FakeDevtools at that port; then it runs `then`
// (shell text; by default it waits for a long time without reading anything itself).
void write_fake_browser(const std::filesystem::path& path, std::optional<unsigned short> port,
                        const std::string& then = "exec /bin/sleep 600");

// The processes of the group `group` that have not ended (zombies left to the system's
// reaper do not count).
std::vector<pid_t> living_group_members(pid_t group);

}  // namespace tellune::testing
