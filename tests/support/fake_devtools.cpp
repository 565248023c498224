#include "tests/support/fake_devtools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/proc_table.hpp"

namespace tellune::testing {

namespace fs = std::filesystem;

struct FakeDevtools::Shared {
  mutable std::mutex mutex;
  std::string targets = R"([{"targetId":"fake-page","type":"page","url":"about:blank"}])";
  Responder responder;
  std::vector<std::string> received;
};

namespace {

std::uint64_t id_of(const boost::json::object& message) {
  const boost::json::value* id = message.if_contains("id");
  if (id && id->is_uint64())
    return id->get_uint64();
  return id && id->is_int64() ? static_cast<std::uint64_t>(id->get_int64()) : 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

FakeDevtools::FakeDevtools(Responder responder)
    : shared_(std::make_shared<Shared>()), server_([shared = shared_](Connection& connection) {
        const int fd = connection.socket().native_handle();
        serve(shared, fd, fd, -1);
      }) {
  // A channel whose reader has gone must fail the writer, here and in the code under test.
  ::signal(SIGPIPE, SIG_IGN);
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) == 0) {
    stop_read_.reset(stop[0]);
    stop_write_.reset(stop[1]);
  }
  set_responder(std::move(responder));
}

FakeDevtools::~FakeDevtools() {
  stop_write_.reset();
  for (std::thread& thread : pipe_threads_)
    thread.join();
}

FakeDevtools::Ends FakeDevtools::open_pipes() {
  int commands[2];
  int answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe for the fake browser");
  pipe_threads_.emplace_back(
      [shared = shared_, in = commands[0], out = answers[1], stop = stop_read_.get()] {
        serve(shared, in, out, stop);
        ::close(in);
        ::close(out);
      });
  return Ends{platform::UniqueFd(commands[1]), platform::UniqueFd(answers[0])};
}

void FakeDevtools::set_targets(std::string infos) {
  std::lock_guard lock(shared_->mutex);
  shared_->targets = std::move(infos);
}

void FakeDevtools::set_responder(Responder responder) {
  if (!responder) {
    responder = [](const boost::json::object& message) {
      if (!message.contains("id"))
        return Replies{};
      return Replies{{answer(id_of(message))}};
    };
  }
  std::lock_guard lock(shared_->mutex);
  shared_->responder = std::move(responder);
}

std::vector<std::string> FakeDevtools::received() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

std::string FakeDevtools::answer(std::uint64_t id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

void FakeDevtools::serve(const std::shared_ptr<Shared>& shared, int in_fd, int out_fd,
                         int stop_fd) {
  std::string pending;
  char chunk[65536];
  for (;;) {
    pollfd entries[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(entries, stop_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (stop_fd >= 0 && entries[1].revents != 0)
      return;
    const ssize_t got = ::read(in_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return;
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\0')) != std::string::npos;) {
      const std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      boost::system::error_code parse_error;
      boost::json::value parsed = boost::json::parse(text, parse_error);
      const boost::json::object message =
          parsed.is_object() ? parsed.as_object() : boost::json::object();
      const boost::json::value* method = message.if_contains("method");
      const std::string name =
          method && method->is_string() ? std::string(method->as_string()) : "";
      Replies replies;
      {
        std::unique_lock lock(shared->mutex);
        shared->received.push_back(text);
        if (name == "Browser.getVersion") {
          replies.texts = {answer(id_of(message), R"({"product":"FakeBrowser/1.0"})")};
        } else if (name == "Target.getTargets") {
          replies.texts = {answer(id_of(message), R"({"targetInfos":)" + shared->targets + "}")};
        } else if (name == "Target.attachToTarget") {
          replies.texts = {
              answer(id_of(message), std::string(R"({"sessionId":")") + kPageSession + "\"}")};
        } else {
          Responder responder = shared->responder;
          lock.unlock();
          replies = responder(message);
        }
      }
      for (const std::string& reply : replies.texts) {
        if (!write_all(out_fd, reply) || !write_all(out_fd, std::string_view("\0", 1)))
          return;
      }
      if (replies.close) {
        // A socket is shut down (its relay then ends), a pipe is closed by the caller.
        ::shutdown(out_fd, SHUT_RDWR);
        return;
      }
    }
  }
}

void write_fake_browser(const fs::path& path, std::optional<unsigned short> port,
                        const std::string& then) {
  fs::create_directories(path.parent_path());
  std::ofstream script(path);
  script << "#!/bin/bash\n"
            ": > \"$0.args\"\n"
            "for arg in \"$@\"; do\n"
            "  printf '%s\\n' \"$arg\" >> \"$0.args\"\n"
            "done\n"
            "echo $$ > \"$0.pid\"\n";
  if (port) {
    // Each relay holds only its own pair, so that either end closing reaches the other side.
    script << "exec 5<>/dev/tcp/127.0.0.1/" << *port << "\n"
           << "/bin/cat <&3 >&5 4>&- &\n"
              "/bin/cat <&5 >&4 3>&- &\n"
              "exec 3<&- 4>&- 5<&-\n";
  }
  script << then << "\n";
  script.close();
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<pid_t> living_group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const ProcEntry& process : living_processes()) {
    if (process.group == group)
      members.push_back(process.pid);
  }
  return members;
}

}  // namespace tellune::testing
