#include "tests/support/fake_devtools.hpp"

#include <sys/stat.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>
#include <thread>

namespace tellune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace fs = std::filesystem;

FakeDevtools::FakeDevtools(Responder responder)
    : server_([this](Connection& connection) { serve(connection); }) {
  set_responder(std::move(responder));
}

FakeDevtools::~FakeDevtools() = default;

std::string FakeDevtools::page_url() const {
  return server_.url("ws", "/devtools/page/fake");
}

void FakeDevtools::set_list(std::string body) {
  std::lock_guard lock(shared_->mutex);
  shared_->list = std::move(body);
}

void FakeDevtools::set_responder(Responder responder) {
  if (!responder) {
    responder = [](const boost::json::object& message) {
      const boost::json::value* id = message.if_contains("id");
      if (!id || !id->is_int64())
        return Replies{};
      return Replies{{answer(static_cast<std::uint64_t>(id->as_int64()))}};
    };
  }
  std::lock_guard lock(shared_->mutex);
  shared_->responder = std::move(responder);
}

std::vector<std::string> FakeDevtools::received() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

bool FakeDevtools::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received().size() < count) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string FakeDevtools::answer(std::uint64_t id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

void FakeDevtools::serve(Connection& connection) {
  std::optional<HttpRequest> request = connection.read_request();
  if (!request)
    return;
  if (request->target() == "/json/list") {
    std::string body;
    {
      std::lock_guard lock(shared_->mutex);
      body = shared_->list.value_or(R"([{"type":"page","webSocketDebuggerUrl":")" + page_url() +
                                    R"("}])");
    }
    connection.answer(200, body, "Content-Type: application/json\r\n");
    return;
  }
  ws::stream<Tcp::socket&> socket(connection.socket());
  boost::system::error_code error;
  socket.accept(*request, error);
  beast::flat_buffer buffer;
  while (!error) {
    buffer.clear();
    socket.read(buffer, error);
    if (error)
      return;
    const std::string text = beast::buffers_to_string(buffer.data());
    boost::system::error_code parse_error;
    boost::json::value parsed = boost::json::parse(text, parse_error);
    Responder responder;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->received.push_back(text);
      responder = shared_->responder;
    }
    const Replies replies =
        responder(parsed.is_object() ? parsed.as_object() : boost::json::object());
    for (const std::string& reply : replies.texts) {
      socket.text(true);
      socket.write(asio::buffer(reply), error);
    }
    if (replies.close) {
      socket.close(ws::close_code::normal, error);
      return;
    }
  }
}

void write_fake_browser(const fs::path& path, std::optional<unsigned short> port,
                        const std::string& then) {
  fs::create_directories(path.parent_path());
  std::ofstream script(path);
  script << "#!/bin/sh\n"
            ": > \"$0.args\"\n"
            "for arg in \"$@\"; do\n"
            "  printf '%s\\n' \"$arg\" >> \"$0.args\"\n"
            "  case \"$arg\" in --user-data-dir=*) profile=\"${arg#--user-data-dir=}\";; esac\n"
            "done\n"
            "echo $$ > \"$0.pid\"\n";
  if (port)
    script << "printf '" << *port
           << "\\n/devtools/browser/fake\\n' > \"$profile/DevToolsActivePort\"\n";
  script << then << "\n";
  script.close();
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<pid_t> living_group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid pgrp ...": the command may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X')
      members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

}  // namespace tellune::testing
