#include "framework/plugins/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/line_reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::framework {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One running copy of the probe, with its output read line by line.
class Copy {
 public:
  Copy(platform::Child child) : child_(std::move(child)), out_(child_.take_stdout()) {}
  json::value next_line() {
    const auto line = reader_.next();
    return line ? json::parse(*line) : json::value("<no line>");
  }
  platform::Child& child() { return child_; }

 private:
  platform::Child child_;
  platform::UniqueFd out_;
  testing::LineReader reader_{out_.get()};
};

// The second starts that a running copy in this process hears on its listener's thread.
class HeardStarts {
 public:
  SingleInstance::OnSecondStart listener() {
    return [this](SecondStart start) {
      std::lock_guard lock(mutex_);
      starts_.push_back(std::move(start));
      arrived_.notify_all();
    };
  }
  // The starts heard once there is at least one.
  std::vector<SecondStart> once_one_arrives() {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 30s, [&] { return !starts_.empty(); });
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SecondStart> starts_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");  // no D-Bus session is needed
  }

  platform::Child start(std::vector<std::string> args, std::filesystem::path cwd = {}) {
    args.insert(args.begin(), "com.brisca.tellune");
    platform::Command command;
    command.program = testing::built_file("tests/plugins/plugin_probe");
    command.args = std::move(args);
    command.working_dir = std::move(cwd);
    command.in = platform::Stdio::pipe();
    command.out = platform::Stdio::pipe();
    auto child = platform::start_child(std::move(command));
    if (!child)
      throw std::runtime_error(child.error().message);
    return std::move(*child);
  }

  Copy start_first(std::vector<std::string> args = {}) {
    Copy first(start(std::move(args)));
    first_line_ = first.next_line();
    return first;
  }

  // Runs a second copy to its end and gives its exit code and output line.
  std::pair<std::optional<int>, std::string> run_second(std::vector<std::string> args,
                                                        std::filesystem::path cwd = {}) {
    auto second = start(std::move(args), std::move(cwd));
    const auto outcome = second.run_to_end({4096}, {4096}, 20s);
    if (!outcome || !outcome->status)
      return {std::nullopt, ""};
    std::string out = outcome->out.bytes;
    if (!out.empty() && out.back() == '\n')
      out.pop_back();
    return {outcome->status->code, out};
  }

  testing::TempDir runtime_;
  testing::TempDir elsewhere_;
  testing::EnvOverride env_;
  json::value first_line_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsAndFolderToTheFirstAndExits) {
  Copy first = start_first();
  EXPECT_EQ(first_line_, json::parse(R"json({"primary":true,"current":null})json"));

  const auto [code, out] = run_second({"--server", "https://morvik.example"}, elsewhere_.path());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, R"json({"handed_over":true})json");
  EXPECT_EQ(first.next_line(), (json::value{{"second",
                                             {{"args", {"--server", "https://morvik.example"}},
                                              {"cwd", elsewhere_.path().string()}}}}));

  // Every later start is handed over as well.
  EXPECT_EQ(run_second({}).first, 0);
  EXPECT_EQ(first.next_line().at("second").at("args"), json::array());
}

TEST_F(SingleInstanceTest, AfterTheFirstCopyIsKilledTheNextStartRunsAsTheFirst) {
  {
    Copy first = start_first();
    first.child().kill_group();
    ASSERT_TRUE(first.child().wait());
  }
  // The lock went with the process; the socket file it left behind is taken over.
  Copy next = start_first();
  EXPECT_EQ(first_line_.at("primary"), true);
  EXPECT_EQ(run_second({"again"}).first, 0);
  EXPECT_EQ(next.next_line().at("second").at("args"), json::array({"again"}));
}

TEST_F(SingleInstanceTest, AQuitRemovesBothFilesAndAStartMeanwhileRunsAsTheFirst) {
  const auto ignore = [](SecondStart) {};
  auto first = SingleInstance::acquire("com.brisca.tellune", {}, ignore);
  ASSERT_TRUE(first) << first.error().message;
  auto* running = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  ASSERT_TRUE(running != nullptr);
  EXPECT_FALSE(std::filesystem::is_empty(runtime_.path()));

  (*running)->remove_files();
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.path()));
  // The quitting copy still holds its lock, on a file that is no longer there.
  auto next = SingleInstance::acquire("com.brisca.tellune", {}, ignore);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
}

TEST_F(SingleInstanceTest, AMalformedHandOverIsIgnoredAndTheNextOneStillArrives) {
  HeardStarts heard;
  auto first = SingleInstance::acquire("probe", {}, heard.listener());
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (runtime_.path() / "probe.sock").string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, "{\"args\":[1]}", 12, MSG_NOSIGNAL), 12);
  ::shutdown(fd, SHUT_WR);
  char reply[8];
  EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 0);  // closed without the acknowledgement
  ::close(fd);

  const auto second = SingleInstance::acquire("probe", {{"morvik://widget/chat"}, "/tmp"}, {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_EQ(heard.once_one_arrives(),
            (std::vector<SecondStart>{{{"morvik://widget/chat"}, "/tmp"}}));
}

// The system names folders and passes arguments in bytes, which need not be UTF-8.
TEST_F(SingleInstanceTest, ArgumentsAndAFolderThatAreNoUtf8AreHandedOverByteForByte) {
  HeardStarts heard;
  auto first = SingleInstance::acquire("probe", {}, heard.listener());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

  const SecondStart start{{"morvik://widget/chat", "caf\xe9.txt", "\xff\xfe"}, "/home/caf\xe9"};
  const auto second = SingleInstance::acquire("probe", start, {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_EQ(heard.once_one_arrives(), std::vector<SecondStart>{start});
}

}  // namespace
}  // namespace tellune::framework
