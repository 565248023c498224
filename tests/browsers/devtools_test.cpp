#include "src/browsers/devtools.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/race.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_devtools.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::browsers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeDevtools;
using Replies = FakeDevtools::Replies;

std::uint64_t id_of(const boost::json::object& message) {
  return static_cast<std::uint64_t>(message.at("id").as_int64());
}

class DevtoolsTest : public ::testing::Test {
 protected:
  std::shared_ptr<DevToolsConnection> connect() {
    FakeDevtools::Ends ends = browser_.open_pipes();
    return DevToolsConnection::open(runtime_.executor(), std::move(ends.to_browser),
                                    std::move(ends.from_browser));
  }

  Result<boost::json::object> command(DevToolsConnection& connection, std::string method,
                                      boost::json::value params = boost::json::object()) {
    return async::run(runtime_, connection.send_command(method, std::move(params)));
  }

  // The command, abandoned when it has not ended after `limit`; none then.
  std::optional<Result<boost::json::object>> command_within(DevToolsConnection& connection,
                                                            std::string method,
                                                            std::chrono::milliseconds limit) {
    auto raced = [](DevToolsConnection& connection, std::string method,
                    std::chrono::milliseconds limit)
        -> asio::awaitable<std::optional<Result<boost::json::object>>> {
      auto sending = connection.send_command(method, boost::json::object());
      auto outcome = co_await async::race(std::move(sending), async::sleep_for(limit));
      if (outcome.index() == 1)
        co_return std::nullopt;
      co_return std::move(std::get<0>(outcome));
    };
    return async::run(runtime_, raced(connection, std::move(method), limit));
  }

  async::Runtime runtime_{async::RuntimeOptions{.io_threads = 2}};
  FakeDevtools browser_;
};

TEST_F(DevtoolsTest, RequestsAreCompactWithRisingIdsAndParamsAsGiven) {
  auto connection = connect();
  ASSERT_TRUE(
      command(*connection, "Runtime.evaluate", boost::json::parse(R"({"expression":"1"})")));
  ASSERT_TRUE(command(*connection, "Page.reload", nullptr));
  ASSERT_TRUE(command(*connection, "Page.reload"));
  EXPECT_EQ(browser_.received(),
            (std::vector<std::string>{
                R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})",
                R"({"id":2,"method":"Page.reload","params":null})",
                R"({"id":3,"method":"Page.reload","params":{}})"}));
}

TEST_F(DevtoolsTest, CommandsGoToThePageSessionAndTheStartsOwnToTheBrowser) {
  auto connection = connect();
  ASSERT_TRUE(async::run(
      runtime_, connection->send_browser_command("Browser.getVersion", boost::json::object())));
  connection->set_page_session("page-7");
  ASSERT_TRUE(command(*connection, "Page.reload"));
  ASSERT_TRUE(async::run(
      runtime_, connection->send_browser_command("Target.getTargets", boost::json::object())));
  EXPECT_EQ(browser_.received(),
            (std::vector<std::string>{
                R"({"id":1,"method":"Browser.getVersion","params":{}})",
                R"({"id":2,"method":"Page.reload","params":{},"sessionId":"page-7"})",
                R"({"id":3,"method":"Target.getTargets","params":{}})"}));
}

TEST_F(DevtoolsTest, AnswersDecideTheOutcome) {
  struct Case {
    std::string name;
    // What the browser sends back for the command `id`.
    std::function<std::vector<std::string>(std::uint64_t id)> replies;
    std::optional<std::string> result;  // the result object's text on success
    std::string error;
  };
  const std::vector<Case> cases = {
      {"events before the answer are skipped",
       [](std::uint64_t id) {
         return std::vector<std::string>{R"({"method":"Page.loadEventFired","params":{}})",
                                         R"({"id":)" + std::to_string(id + 7) + R"(,"result":{}})",
                                         FakeDevtools::answer(id, R"({"value":2})")};
       },
       R"({"value":2})", ""},
      {"an empty result object succeeds",
       [](std::uint64_t id) { return std::vector<std::string>{FakeDevtools::answer(id)}; }, "{}",
       ""},
      {"a destroyed context is named without its full stop",
       [](std::uint64_t id) {
         return std::vector<std::string>{
             R"({"id":)" + std::to_string(id) +
             R"(,"error":{"code":-32000,"message":"Execution context was destroyed."}})"};
       },
       std::nullopt, "Execution context was destroyed"},
      {"the browser's own error text is not passed on",
       [](std::uint64_t id) {
         return std::vector<std::string>{R"({"id":)" + std::to_string(id) +
                                         R"(,"error":{"message":"secret detail"}})"};
       },
       std::nullopt, "The local browser refused this operation."},
      {"a null error is a refusal",
       [](std::uint64_t id) {
         return std::vector<std::string>{R"({"id":)" + std::to_string(id) + R"(,"error":null})"};
       },
       std::nullopt, "The local browser refused this operation."},
      {"an answer without a result",
       [](std::uint64_t id) {
         return std::vector<std::string>{R"({"id":)" + std::to_string(id) + "}"};
       },
       std::nullopt, "The browser returned an invalid answer."},
      {"a result that is not an object",
       [](std::uint64_t id) { return std::vector<std::string>{FakeDevtools::answer(id, "[1]")}; },
       std::nullopt, "The browser returned an invalid answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_.set_responder(
        [&](const boost::json::object& message) { return Replies{c.replies(id_of(message))}; });
    auto connection = connect();
    auto outcome = command(*connection, "Runtime.evaluate");
    if (c.result) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(boost::json::serialize(*outcome), *c.result);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.error);
    }
  }
}

TEST_F(DevtoolsTest, MessagesThatAreNotJsonFailTheCommand) {
  browser_.set_responder([](const boost::json::object&) { return Replies{{"not json"}}; });
  auto connection = connect();
  auto outcome = command(*connection, "Page.reload");
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().message.empty());
}

TEST_F(DevtoolsTest, AMessageOverTheLimitEndsTheChannel) {
  browser_.set_responder([](const boost::json::object& message) {
    return Replies{{FakeDevtools::answer(
        id_of(message), R"({"value":")" + std::string(kDevToolsMessageLimit, 'x') + R"("})")}};
  });
  auto connection = connect();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = command(*connection, "Page.reload");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "The browser sent a message over its size limit.");
  }
}

TEST_F(DevtoolsTest, AnAbandonedCommandLeavesTheChannelUsableAndItsLateAnswerIsSkipped) {
  // The first command's answer comes only with the second's, and first.
  browser_.set_responder([](const boost::json::object& message) {
    if (id_of(message) == 1)
      return Replies{};
    return Replies{{FakeDevtools::answer(1, R"({"late":true})"),
                    FakeDevtools::answer(id_of(message), R"({"second":true})")}};
  });
  auto connection = connect();
  EXPECT_FALSE(command_within(*connection, "Page.reload", 100ms).has_value());
  auto second = command(*connection, "Page.reload");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(boost::json::serialize(*second), R"({"second":true})");
}

TEST_F(DevtoolsTest, AnIdWrittenAsTextIsNoAnswer) {
  browser_.set_responder([](const boost::json::object& message) {
    return Replies{{R"({"id":")" + std::to_string(id_of(message)) + R"(","result":{}})"}};
  });
  auto connection = connect();
  EXPECT_FALSE(command_within(*connection, "Page.reload", 200ms).has_value());
}

TEST_F(DevtoolsTest, AClosedChannelEndsTheWaitingCommandAndEveryLaterOne) {
  browser_.set_responder([](const boost::json::object&) { return Replies{{}, true}; });
  auto connection = connect();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = command(*connection, "Page.reload");
    ASSERT_FALSE(outcome);
    if (attempt == 0) {
      EXPECT_EQ(outcome.error().message, "The local browser disconnected.");
    }
  }
}

// The person closed the page's tab: the browser lets go of its session and answers the
// commands sent there with an error, or not at all.
TEST_F(DevtoolsTest, APageSessionLetGoOfEndsTheBrowseForEveryLaterCommand) {
  struct Case {
    std::string name;
    // What follows the end of the session, for the command that meets it.
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"answered with an error", {R"({"id":1,"error":{"code":-32001,"message":"No session"}})"}},
      {"never answered", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevtools browser([&](const boost::json::object&) {
      Replies replies{{R"({"method":"Target.detachedFromTarget","params":{"sessionId":"other"}})",
                       R"({"method":"Target.detachedFromTarget",)"
                       R"("params":{"sessionId":"S","targetId":"T"}})"}};
      replies.texts.insert(replies.texts.end(), c.after.begin(), c.after.end());
      return replies;
    });
    FakeDevtools::Ends ends = browser.open_pipes();
    auto connection = DevToolsConnection::open(runtime_.executor(), std::move(ends.to_browser),
                                               std::move(ends.from_browser));
    connection->set_page_session("S");
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto outcome = command(*connection, "Runtime.evaluate");
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, "This browse has ended.");
    }
    // Nothing more went to the page, and the browser itself is still answered.
    EXPECT_EQ(browser.received().size(), 1u);
    EXPECT_TRUE(async::run(
        runtime_, connection->send_browser_command("Browser.getVersion", boost::json::object())));
  }
}

TEST_F(DevtoolsTest, TheClosingMessageHasIdZeroAndNoParams) {
  browser_.set_responder([](const boost::json::object&) { return Replies{}; });
  auto connection = connect();
  async::run(runtime_, connection->send_close());
  ASSERT_TRUE(testing::wait_until([&] { return !browser_.received().empty(); }));
  EXPECT_EQ(browser_.received().front(), R"({"id":0,"method":"Browser.close"})");
}

}  // namespace
}  // namespace tellune::browsers
