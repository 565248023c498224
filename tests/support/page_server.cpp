#include "tests/support/page_server.hpp"

#include <optional>

namespace tellune::testing_support {

PageServer::PageServer() : server_([this](testing::Connection& c) { serve(c); }) {}

PageServer::~PageServer() {
  std::lock_guard lock(mutex_);
  held_.clear();
  changed_.notify_all();
}

void PageServer::hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  held_.insert(path);
}

void PageServer::release(const std::string& path) {
  std::lock_guard lock(mutex_);
  held_.erase(path);
  changed_.notify_all();
}

bool PageServer::wait_requested(const std::string& path, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requested_.contains(path); });
}

void PageServer::add(const std::string& path, std::string body, std::string media_type) {
  std::lock_guard lock(mutex_);
  pages_[path] = {std::move(body), std::move(media_type)};
}

void PageServer::redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[path] = std::move(location);
}

std::string PageServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(server_.port());
}

std::string PageServer::other_origin() const {
  return "http://localhost:" + std::to_string(server_.port());
}

void PageServer::serve(testing::Connection& connection) {
  while (auto request = connection.read_request()) {
    std::string target(request->target());
    target = target.substr(0, target.find('?'));
    std::pair<std::string, std::string> page;
    std::optional<std::string> location;
    bool found = false;
    {
      std::unique_lock lock(mutex_);
      requested_.insert(target);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_.contains(target); });
      if (auto it = pages_.find(target); it != pages_.end()) {
        page = it->second;
        found = true;
      }
      if (auto it = redirects_.find(target); it != redirects_.end())
        location = it->second;
    }
    const bool written =
        location ? connection.answer(302, "", "Location: " + *location + "\r\n")
        : found
            ? connection.answer(200, page.first,
                                "Content-Type: " + page.second + "\r\nCache-Control: no-store\r\n")
            : connection.answer(404, "not found", "Content-Type: text/plain\r\n");
    if (!written)
      return;
  }
}

}  // namespace tellune::testing_support
