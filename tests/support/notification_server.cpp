#include "tests/support/notification_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <stdexcept>

#include "tests/support/build_tree.hpp"

namespace tellune::testing {
namespace {

platform::Child start(bool actions, bool markup) {
  platform::Command command;
  command.program = "/usr/bin/python3";
  command.args = {source_file("tests/support/fake_notification_server.py")};
  if (!actions)
    command.args.push_back("--no-actions");
  if (markup)
    command.args.push_back("--markup");
  command.in = platform::Stdio::pipe();
  command.out = platform::Stdio::pipe();
  auto child = platform::start_child(std::move(command));
  if (!child)
    throw std::runtime_error(child.error().message);
  return std::move(*child);
}

}  // namespace

FakeNotificationServer::FakeNotificationServer(bool actions, bool markup)
    : child_(start(actions, markup)),
      out_(child_.take_stdout()),
      in_(child_.take_stdin()),
      reader_(out_.get()) {
  if (reader_.next() != "ready")
    throw std::runtime_error("the fake notification server did not start");
}

boost::json::value FakeNotificationServer::next_notify(std::chrono::milliseconds timeout) {
  const auto line = reader_.next(timeout);
  return line ? boost::json::parse(*line) : boost::json::value("<no Notify>");
}

void FakeNotificationServer::invoke(int id, const std::string& key) {
  send("invoke " + std::to_string(id) + " " + key);
}

void FakeNotificationServer::close(int id) {
  send("close " + std::to_string(id));
}

void FakeNotificationServer::pause() {
  ::kill(child_.pid(), SIGSTOP);
}

void FakeNotificationServer::resume() {
  ::kill(child_.pid(), SIGCONT);
}

void FakeNotificationServer::send(const std::string& command) {
  const std::string line = command + "\n";
  if (::write(in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the fake notification server does not read its commands");
}

}  // namespace tellune::testing
