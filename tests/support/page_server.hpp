#pragma once

// Fixed test pages over HTTP on loopback, for tests that load real pages in web views: each
// path answers the body and media type it was given, every other path 404.

#include <map>
#include <mutex>
#include <string>

#include "tests/support/loopback_server.hpp"

namespace tellune::testing_support {

class PageServer {
 public:
  PageServer();

  // Serves `body` at `path` ("/page.html").
  void add(const std::string& path, std::string body, std::string media_type = "text/html");
  // "http://127.0.0.1:<port>", and the same server under a second origin.
  std::string origin() const;
  std::string other_origin() const;

 private:
  void serve(testing::Connection& connection);

  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  testing::LoopbackServer server_;
};

}  // namespace tellune::testing_support
