#include "src/app/blocking_job.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/panic.hpp"
#include "framework/headless/headless_backend.hpp"
#include "tests/support/async_test.hpp"

namespace tellune::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class BlockingJob : public ::testing::Test {
 protected:
  BlockingJob() {
    auto created = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(),
                                          framework::AppConfig{});
    app_.emplace(*created);
    app_->manage(AsyncRuntime{runtime_});
  }
  ~BlockingJob() override { release_application(app_, runtime_); }

  Result<int> run(std::function<Result<int>()> job) {
    return async::run(*runtime_, run_blocking_job(*app_, std::move(job)));
  }

  std::shared_ptr<async::Runtime> runtime_ =
      std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2});
  std::optional<framework::App> app_;
};

TEST_F(BlockingJob, AJobsAnswerPassesAndItsOwnFailureIsAnIoError) {
  struct Row {
    std::string name;
    std::function<Result<int>()> job;
    Result<int> expected;
  };
  const std::vector<Row> rows = {
      {"value", [] { return Result<int>(7); }, 7},
      {"error it returned", [] { return Result<int>(fail("Cannot read the file.")); },
       fail("Cannot read the file.")},
      {"exception", []() -> Result<int> { throw std::runtime_error("Disk gone."); },
       fail(ErrorKind::kIo, "Disk gone.")},
      {"panic",
       []() -> Result<int> { throw async::Panic("broken", std::source_location::current()); },
       fail(ErrorKind::kIo, "A background job failed.")},
  };
  for (const Row& row : rows)
    EXPECT_EQ(run(row.job), row.expected) << row.name;
}

TEST_F(BlockingJob, ACancelledTaskStopsWaitingWhileTheJobRunsToItsEnd) {
  std::promise<void> started;
  std::promise<void> release;
  std::promise<void> finished;
  auto job = [&started, released = release.get_future().share(), &finished]() -> Result<int> {
    started.set_value();
    released.wait();
    finished.set_value();
    return 1;
  };
  asio::cancellation_signal cancel;
  std::future<Result<int>> outcome =
      asio::co_spawn(runtime_->executor(), run_blocking_job(*app_, std::move(job)),
                     asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
  asio::post(runtime_->executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  EXPECT_THROW(outcome.get(), boost::system::system_error);
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
}

TEST_F(BlockingJob, ACheckReadsTheCallsArgumentsAndGivesThemBack) {
  auto read = [this]() -> asio::awaitable<std::pair<Result<boost::json::value>, std::string>> {
    boost::json::object args{{"path", "notes.txt"}};
    auto check = [](const framework::App&, const boost::json::object& held) {
      return Result<boost::json::value>(held.at("path"));
    };
    Result<boost::json::value> seen = co_await run_blocking_check(*app_, args, check);
    co_return std::pair{std::move(seen), std::string(args.at("path").as_string())};
  };
  const auto [seen, kept] = async::run(*runtime_, read());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, boost::json::value("notes.txt"));
  EXPECT_EQ(kept, "notes.txt");
}

}  // namespace
}  // namespace tellune::app
