#pragma once

// Fixed test pages over HTTP on loopback, for tests that load real pages in web views: each
// path answers the body and media type it was given, or a redirect, every other path 404.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tests/support/loopback_server.hpp"

namespace tellune::testing_support {

class PageServer {
 public:
  PageServer();
  // Lets every held answer go, so that no connection waits on.
  ~PageServer();

  // Serves `body` at `path` ("/page.html").
  void add(const std::string& path, std::string body, std::string media_type = "text/html");
  // Answers `path` with a redirect (302) to `location`, whatever it names.
  void redirect(const std::string& path, std::string location);
  // Requests for `path` get their answer only once it is released: a load of it stays under way.
  void hold(const std::string& path);
  void release(const std::string& path);
  // Whether a request for `path` has come, waiting up to `timeout` for one.
  bool wait_requested(const std::string& path, std::chrono::milliseconds timeout);
  // "http://127.0.0.1:<port>", and the same server under a second origin.
  std::string origin() const;
  std::string other_origin() const;

 private:
  void serve(testing::Connection& connection);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::map<std::string, std::string> redirects_;
  std::set<std::string> held_;
  std::set<std::string> requested_;
  testing::LoopbackServer server_;
};

}  // namespace tellune::testing_support
