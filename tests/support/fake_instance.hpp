#pragma once

// The two servers of a local server instance on loopback ports of the system's choosing: the
// frontend, whose "/api/public/endpoints" answers the readiness wait and the session check
// (every other path is a page), and the API, whose "/api/v1/health/ready" answers the readiness
// wait. Each answers what the test last set, and counts the requests of those two paths.

#include <atomic>
#include <mutex>
#include <string>

#include "src/local_stack/local_instances.hpp"
#include "tests/support/loopback_server.hpp"

namespace tellune::testing {

class FakeInstance {
 public:
  struct Answer {
    int status = 200;
    std::string body{};
    // Extra header lines, "Name: value\r\n" each.
    std::string headers{};
  };

  // Ready, with the session namespace `id`.
  explicit FakeInstance(const std::string& id);

  void set_frontend(Answer answer);
  void set_api(Answer answer);
  // The frontend's body {"session_cookie_namespace": namespace, ...}, status 200.
  static Answer session_answer(const std::string& session_namespace);

  // An instance record on these ports.
  local_stack::Instance instance(const std::string& id, bool installed = true) const;

  unsigned short frontend_port() const { return frontend_.port(); }
  unsigned short api_port() const { return api_.port(); }
  int frontend_requests() const { return frontend_requests_; }
  int api_requests() const { return api_requests_; }

 private:
  void serve(Connection& connection, const std::string& path, const Answer& answer,
             std::atomic<int>& count);

  std::mutex mutex_;
  Answer frontend_answer_;
  Answer api_answer_;
  std::atomic<int> frontend_requests_ = 0;
  std::atomic<int> api_requests_ = 0;
  LoopbackServer frontend_;
  LoopbackServer api_;
};

}  // namespace tellune::testing
