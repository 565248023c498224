// The readiness wait and the session check against a fake instance on loopback: what counts as
// ready, what keeps the wait going until its (shortened) limit, and how each session answer is
// judged.

#include "src/local_stack/instance_readiness.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/local_stack/stack_app.hpp"
#include "tests/support/fake_instance.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::local_stack {
namespace {

using namespace std::chrono_literals;
using testing::FakeInstance;

constexpr char kId[] = "0b6f7a52-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
// Long enough for several attempts, short enough for a test.
constexpr ReadinessWait kShortWait{.limit = 1500ms, .pause = 50ms};

TEST(PollInstanceEndpoints, ReadyOnlyWhenBothAnswerSuccess) {
  struct Case {
    std::string name;
    FakeInstance::Answer frontend;
    FakeInstance::Answer api;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"both 200", FakeInstance::session_answer(kId), {.status = 200}, true},
      {"both 204", {.status = 204}, {.status = 204}, true},
      {"frontend 200, API 503", {.status = 200}, {.status = 503}, false},
      {"frontend 503, API 200", {.status = 503}, {.status = 200}, false},
      {"a redirect is not followed",
       {.status = 302, .headers = "Location: /login\r\n"},
       {.status = 200},
       false},
      {"API 404", {.status = 200}, {.status = 404}, false},
  };
  StackApp stack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstance fake(kId);
    fake.set_frontend(c.frontend);
    fake.set_api(c.api);
    const Result<void> polled =
        poll_instance_endpoints(stack.app(), fake.instance(kId), kShortWait);
    if (c.ready) {
      EXPECT_TRUE(polled) << polled.error().message;
      EXPECT_EQ(fake.api_requests(), 1);
    } else {
      ASSERT_FALSE(polled);
      EXPECT_EQ(polled.error().message, kNotReady);
      // The wait went on asking until the limit.
      EXPECT_GE(fake.api_requests(), 2);
      EXPECT_GE(fake.frontend_requests(), 2);
    }
  }
}

TEST(PollInstanceEndpoints, NothingListeningEndsWithTheNotReadyText) {
  StackApp stack;
  // Its servers are gone, so every connection is refused at once.
  const Instance gone = FakeInstance(kId).instance(kId);
  const Result<void> polled = poll_instance_endpoints(stack.app(), gone, kShortWait);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, kNotReady);
}

TEST(PollInstanceEndpoints, AnInstanceThatBecomesReadyIsNoticedAtTheNextAttempt) {
  StackApp stack;
  FakeInstance fake(kId);
  fake.set_api({.status = 503});
  std::thread later([&] {
    testing::wait_until([&] { return fake.api_requests() >= 2; }, 10s);
    fake.set_api({.status = 200});
  });
  const Result<void> polled =
      poll_instance_endpoints(stack.app(), fake.instance(kId), {.limit = 60s, .pause = 50ms});
  later.join();
  EXPECT_TRUE(polled) << polled.error().message;
}

TEST(VerifyInstanceSession, JudgesTheFrontendsSessionSettings) {
  const std::string json = "Content-Type: application/json\r\n";
  std::string upper = kId;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    FakeInstance::Answer frontend;
    std::string error;  // empty: verified
  };
  const std::vector<Case> cases = {
      {"the instance's namespace", FakeInstance::session_answer(kId), ""},
      {"the one-element array form",
       {.body = "[\"" + std::string(kId) + "\"]", .headers = json},
       ""},
      {"null", {.body = R"({"session_cookie_namespace":null})"}, kImagesTooOld},
      {"missing", {.body = R"({"api_url":"x"})"}, kImagesTooOld},
      {"another case", FakeInstance::session_answer(upper), kImagesTooOld},
      {"another instance", FakeInstance::session_answer("legacy"), kImagesTooOld},
      {"an HTML page", {.body = "<!doctype html><p>Hi</p>"}, kNoSessionSettings},
      {"a number", {.body = R"({"session_cookie_namespace":7})"}, kNoSessionSettings},
      {"a repeated key",
       {.body = R"({"session_cookie_namespace":"a","session_cookie_namespace":"b"})"},
       kNoSessionSettings},
      {"404",
       {.status = 404, .body = "missing"},
       "Cannot verify this local instance: the frontend answered with status 404."},
      {"500",
       {.status = 500},
       "Cannot verify this local instance: the frontend answered with status 500."},
  };
  StackApp stack;
  FakeInstance fake(kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_frontend(c.frontend);
    const Result<void> verified = verify_instance_session(stack.app(), fake.instance(kId));
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().message;
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message, c.error);
    }
  }
}

TEST(VerifyInstanceSession, AFrontendThatCannotBeReachedNamesTheClientsError) {
  StackApp stack;
  const Instance gone = FakeInstance(kId).instance(kId);
  const Result<void> verified = verify_instance_session(stack.app(), gone);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().message.starts_with("Cannot verify this local instance: "))
      << verified.error().message;
  EXPECT_TRUE(verified.error().message.ends_with(".")) << verified.error().message;
}

TEST(VerifyInstanceSession, TheLegacyInstanceIsNotAsked) {
  StackApp stack;
  FakeInstance fake(kId);
  fake.set_frontend({.status = 500});
  EXPECT_TRUE(verify_instance_session(stack.app(), fake.instance("legacy")));
  EXPECT_EQ(fake.frontend_requests(), 0);
  // Not even a frontend is needed.
  EXPECT_TRUE(verify_instance_session(stack.app(), FakeInstance("x").instance("legacy")));
}

}  // namespace
}  // namespace tellune::local_stack
