#include "tests/support/fake_instance.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tellune::testing {

FakeInstance::FakeInstance(const std::string& id)
    : frontend_answer_(session_answer(id)),
      frontend_([this](Connection& c) {
        serve(c, "/api/public/endpoints", frontend_answer_, frontend_requests_);
      }),
      api_([this](Connection& c) {
        serve(c, "/api/v1/health/ready", api_answer_, api_requests_);
      }) {}

void FakeInstance::set_frontend(Answer answer) {
  std::lock_guard lock(mutex_);
  frontend_answer_ = std::move(answer);
}

void FakeInstance::set_api(Answer answer) {
  std::lock_guard lock(mutex_);
  api_answer_ = std::move(answer);
}

FakeInstance::Answer FakeInstance::session_answer(const std::string& session_namespace) {
  const boost::json::object body{{"api_url", "http://127.0.0.1/api"},
                                 {"session_cookie_namespace", session_namespace}};
  return {.status = 200,
          .body = boost::json::serialize(body),
          .headers = "Content-Type: application/json\r\n"};
}

local_stack::Instance FakeInstance::instance(const std::string& id, bool installed) const {
  return {.id = id,
          .name = "Fake " + id,
          .frontend_port = frontend_port(),
          .api_port = api_port(),
          .installed = installed};
}

void FakeInstance::serve(Connection& connection, const std::string& path, const Answer& answer,
                         std::atomic<int>& count) {
  while (std::optional<HttpRequest> request = connection.read_request()) {
    Answer now{.status = 200, .body = "<html>page</html>"};
    if (request->target() == path) {
      ++count;
      std::lock_guard lock(mutex_);
      now = answer;
    }
    if (!connection.answer(now.status, now.body, now.headers))
      return;
  }
}

}  // namespace tellune::testing
