#pragma once

// A tiny HTTP server on loopback that serves fixed test pages, for tests that load real pages
// in web views. It listens on 127.0.0.1 at a port the system chooses and answers on a thread of
// its own until it is destroyed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tellune::testing_support {

class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Serves `body` at `path` ("/page.html").
  void add(const std::string& path, std::string body, std::string media_type = "text/html");
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" and the same server under another origin.
  std::string origin() const;
  std::string other_origin() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tellune::testing_support
