// The set-up from the outside: tellune-dev runs the real `set_up_local` command in a private
// network namespace (where the first instance takes the ports 3000 and 8000), with a fake docker
// on PATH whose `up` starts the instance's frontend and API on those ports. The test reads what
// the console would see (the progress events and the reply), the registry, the saved server,
// and every docker call with the bootstrap's environment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <sstream>

#include "tests/local_stack/fake_docker.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassword[] = "pass word 42";
constexpr char kApiKey[] = "sk-live-7f3a";

// A docker whose Compose commands (after the nine options of the instance's command) pull,
// start the instance's servers, and run the bootstrap, writing down its environment. A file
// "fail-pull" makes the pull fail as a refused download does.
FakeDocker smart_docker(const testing::TempDir& dir) {
  const std::string folder = dir.path().string();
  return {
      .info_ending = "echo 8589934592",
      .compose_body =
          "shift 9\n"
          "case \"$*\" in\n"
          "  *pull)\n"
          "    if [ -e '" +
          folder +
          "/fail-pull' ]; then\n"
          "      echo 'Error response from daemon: unauthorized' >&2; exit 1\n"
          "    fi\n"
          "    echo ' app Pulling' >&2; echo ' app Pulled' >&2 ;;\n"
          "  up*)\n"
          "    echo \"$PPID $PWD\" > '" +
          folder +
          "/engine.fifo'\n"
          "    until [ -s \"$PWD/instance.out\" ]; do /bin/sleep 0.05; done ;;\n"
          "  exec*)\n"
          "    printf '%s\\n' \"BOOTSTRAP_API_KEY=${BOOTSTRAP_API_KEY-unset}\" "
          "\"MORVIK_BOOTSTRAP_OWNER=${MORVIK_BOOTSTRAP_OWNER-unset}\" >> '" +
          folder +
          "/bootstrap.env' ;;\n"
          "esac",
  };
}

// What stands for the docker daemon: it starts the instances that `compose up` asks for through
// a FIFO, outside the Compose run (whose processes end with it), in the namespace of the run it
// wraps, and ends once that run's first process has gone.
std::vector<std::string> with_engine(const testing::TempDir& dir, std::vector<std::string> argv) {
  const std::string fifo = (dir / "engine.fifo").string();
  const std::string engine =
      "exec 3<>'" + fifo +
      "'; while kill -0 $OWNER 2>/dev/null; do "
      "if read -t 0.2 -r ppid folder <&3; then /usr/bin/setsid /usr/bin/python3 "
      "'" +
      testing::source_file("tests/local_stack/fake_instance.py") +
      "' \"$folder\" \"$ppid\" > \"$folder/instance.out\" "
      "2>&1 </dev/null & fi; done";
  std::vector<std::string> wrapped = {"/bin/sh", "-c", "OWNER=$$ /bin/bash -c \"$0\" & exec \"$@\"",
                                      engine};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

class SetUpFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    write_fake_docker(dir_, "bin", smart_docker(dir_));
    ASSERT_EQ(::mkfifo((dir_ / "engine.fifo").c_str(), 0600), 0);
  }

  testing::IpcOutput set_up(const json::object& owner) {
    return ipc("set_up_local", {{"owner", owner}});
  }

  // `tellune-dev ipc NAME ARGS` from the local start page, with 127.0.0.1:3000 held listening
  // when `port_3000` says so. A whole set-up starts a keyring and a Python instance, which takes
  // far longer than the tool's default wait on a busy machine.
  testing::IpcOutput ipc(const std::string& name, const json::object& args,
                         bool port_3000 = false) {
    // The switch to the new server clears the old server's routine grants, whose store keeps
    // its digest in the credential store: a keyring of its own runs in the namespace too.
    testing::NamespaceRun run = testing::run_in_net_namespace({
        .argv = with_engine(
            dir_, {testing::source_file("tests/support/with_keyring.sh"), "/usr/bin/env",
                   "HOME=" + dir_.path().string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                   "XDG_DATA_HOME=" + (dir_ / "data").string(), testing::dev_tool_program(), "ipc",
                   name, json::serialize(args), "--timeout", "120"}),
        .env = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                {"TELLUNE_TEST_PROGRAM_DATA_DIR", (dir_ / "program-data").string()}},
        .listen_port = port_3000 ? std::optional<std::uint16_t>(3000) : std::nullopt,
    });
    if (run.unavailable)
      unavailable_ = run.unavailable;
    output_ = run.out + run.err;
    testing::DevToolRun lines{.code = run.exit_code, .lines = {}, .err = run.err};
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);)
      lines.lines.push_back(line);
    return testing::read_ipc_output(lines);
  }

  static json::object owner() {
    return {{"email", " ana@example.com "},
            {"password", kPassword},
            {"organization", " Acme "},
            {"provider", "anthropic"},
            {"api_key", std::string(" ") + kApiKey + " "}};
  }

  json::array registry() const {
    return json::parse(testing::read_file(dir_ / "config/com.brisca.tellune/local-instances.json"))
        .as_array();
  }
  json::object saved_settings() const {
    return json::parse(testing::read_file(dir_ / "config/com.brisca.tellune/server.json"))
        .as_object();
  }
  std::filesystem::path stack_dir(const std::string& id) const {
    return dir_ / "data/com.brisca.tellune/local-stacks" / id;
  }

  // The "local:progress" events to "main", in order.
  static std::vector<json::value> progress(const testing::IpcOutput& out) {
    std::vector<json::value> events;
    for (const std::string& event : out.events) {
      const std::string prefix = "main local:progress ";
      if (event.starts_with(prefix))
        events.push_back(json::parse(event.substr(prefix.size())));
    }
    return events;
  }

  // In memory: the set-up wants 4 GiB free where the stack folder is, which a shared disk need
  // not have while the tests run.
  testing::TempDir dir_{"/dev/shm"};
  std::optional<std::string> unavailable_;
  std::string output_;
};

TEST_F(SetUpFlow, ANewInstanceIsSetUpWithItsOwnerAndTheConsoleMovesToIt) {
  const testing::IpcOutput out = set_up(owner());
  if (unavailable_)
    GTEST_SKIP() << *unavailable_;
  ASSERT_TRUE(out.reply) << output_;
  ASSERT_EQ(*out.reply, json::parse(R"({"ok":true,"value":null})")) << output_;

  const json::array instances = registry();
  ASSERT_EQ(instances.size(), 1u);
  const std::string id(instances[0].at("id").as_string());
  EXPECT_EQ(instances[0], json::parse(R"({"id":")" + id +
                                      R"(","name":"Acme","frontend_port":3000,"api_port":8000,)"
                                      R"("installed":true})"));

  // The events, in order; only the first names the instance, and the pull adds its own.
  const std::vector<json::value> events = progress(out);
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(),
            json::parse(R"({"step":"files","detail":null,"instance_id":")" + id + "\"}"));
  std::vector<json::value> bare;
  bool pull_detail = false;
  for (const json::value& event : events) {
    if (event.at("detail").is_null() && event.at("instance_id").is_null()) {
      bare.push_back(event.at("step"));
    } else if (event.at("step") == "download") {
      EXPECT_EQ(event.at("instance_id"), nullptr) << event;
      pull_detail = true;
    }
  }
  EXPECT_TRUE(pull_detail) << "the pull's output gave no progress";
  EXPECT_EQ(json::value_from(bare), json::parse(R"(["download","start","owner","done"])"));

  // The console is on the new instance, saved as a local deployment.
  const json::object settings = saved_settings();
  EXPECT_EQ(settings.at("server_url"), "http://127.0.0.1:3000/");
  EXPECT_EQ(settings.at("deployment"), "local");

  // The bootstrap: the owner by environment only, the key in its own variable.
  const std::string calls = fake_docker_calls(dir_, "bin");
  EXPECT_THAT(calls, HasSubstr("compose --project-name morvik-" + id +
                               " --file docker-compose.yml --file docker-compose.desktop.yml exec "
                               "-T -e BOOTSTRAP_API_KEY -e MORVIK_BOOTSTRAP_OWNER app python -c "
                               "import json,os;"));
  EXPECT_THAT(calls, HasSubstr("--progress plain pull"));
  EXPECT_THAT(calls, HasSubstr("up --detach"));
  for (const std::string& secret : {std::string(kPassword), std::string(kApiKey)}) {
    EXPECT_THAT(calls, Not(HasSubstr(secret)));
    EXPECT_THAT(output_, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(testing::read_file(dir_ / "bootstrap.env"),
            std::string("BOOTSTRAP_API_KEY=") + kApiKey +
                "\nMORVIK_BOOTSTRAP_OWNER={\"email\":\" ana@example.com \",\"password\":\"" +
                kPassword +
                "\",\"organization\":\" Acme \",\"provider\":\"anthropic\",\"api_key\":null,"
                "\"instance_name\":null,\"instance_id\":null}\n");
}

TEST_F(SetUpFlow, AFailedPullLeavesTheEntryAndARetryReusesIt) {
  dir_.write("fail-pull", "");
  const testing::IpcOutput failed = set_up(owner());
  if (unavailable_)
    GTEST_SKIP() << *unavailable_;
  ASSERT_TRUE(failed.reply) << output_;
  ASSERT_TRUE(failed.reply->as_object().contains("error")) << output_;
  EXPECT_EQ(failed.reply->at("error"),
            "Could not download Tellune. The image download was refused. Check runtime sign-in or "
            "your organization's network policy.")
      << output_;
  // No event tells of the failure.
  EXPECT_EQ(progress(failed).back().at("step"), "download");

  const json::array before = registry();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].at("installed"), false);
  const std::string id(before[0].at("id").as_string());
  const std::string env_file = testing::read_file(stack_dir(id) / ".env");
  ASSERT_FALSE(env_file.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/com.brisca.tellune/server.json") &&
               saved_settings().contains("deployment") &&
               saved_settings().at("deployment") == "local");

  std::filesystem::remove(dir_ / "fail-pull");
  json::object retry = owner();
  retry["instance_id"] = id;
  retry["instance_name"] = "Ignored";
  const testing::IpcOutput done = set_up(retry);
  ASSERT_TRUE(done.reply) << output_;
  ASSERT_EQ(*done.reply, json::parse(R"({"ok":true,"value":null})")) << output_;
  json::array after = registry();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at("installed"), true);
  after[0].as_object()["installed"] = false;
  EXPECT_EQ(after, before);
  EXPECT_EQ(testing::read_file(stack_dir(id) / ".env"), env_file);
  EXPECT_EQ(progress(done).front().at("instance_id"), json::value(id));
}

TEST_F(SetUpFlow, ARequestThatFailsItsChecksCreatesNothing) {
  json::object bad = owner();
  bad["password"] = "short";
  const testing::IpcOutput out = set_up(bad);
  if (unavailable_)
    GTEST_SKIP() << *unavailable_;
  ASSERT_TRUE(out.reply) << output_;
  EXPECT_EQ(out.reply->at("error"), "Choose a password of at least 8 characters.");
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(fake_docker_calls(dir_, "bin"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config/com.brisca.tellune/local-instances.json"));
}

TEST_F(SetUpFlow, AnOwnerArrayOfAnotherLengthThanSevenCreatesNothing) {
  const json::array seven = {"ana@example.com", kPassword, "Acme", "anthropic",
                             nullptr,           "Lab",     nullptr};
  json::array six = seven;
  six.pop_back();
  json::array eight = seven;
  eight.emplace_back(nullptr);
  const struct {
    const char* name;
    json::array owner;
  } cases[] = {{"three", {"ana@example.com", kPassword, "Acme"}}, {"six", six}, {"eight", eight}};
  for (const auto& c : cases) {
    const testing::IpcOutput out = ipc("set_up_local", {{"owner", c.owner}});
    if (unavailable_)
      GTEST_SKIP() << *unavailable_;
    ASSERT_TRUE(out.reply) << c.name << ": " << output_;
    EXPECT_EQ(out.reply->at("ok"), false) << c.name;
    EXPECT_THAT(json::serialize(*out.reply), HasSubstr("struct Owner with 7 elements")) << c.name;
    EXPECT_TRUE(out.events.empty()) << c.name;
    EXPECT_EQ(fake_docker_calls(dir_, "bin"), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config/com.brisca.tellune/local-instances.json"))
        << c.name;
  }
}

TEST_F(SetUpFlow, UseLocalWithoutAnIdSwitchesToTheOldLocalServerOnlyWhenItAnswers) {
  dir_.write("config/com.brisca.tellune/server.json",
             R"({"server_url":"https://morvik.example/","deployment":"server"})");
  const testing::IpcOutput silent = ipc("use_local", {});
  if (unavailable_)
    GTEST_SKIP() << *unavailable_;
  ASSERT_TRUE(silent.reply) << output_;
  ASSERT_TRUE(silent.reply->at("error").is_string()) << output_;
  EXPECT_THAT(std::string(silent.reply->at("error").as_string()), HasSubstr("localhost:3000"));
  EXPECT_EQ(saved_settings().at("server_url"), "https://morvik.example/");

  const testing::IpcOutput answered = ipc("use_local", {{"instanceId", nullptr}}, true);
  ASSERT_TRUE(answered.reply) << output_;
  EXPECT_EQ(*answered.reply, json::parse(R"({"ok":true,"value":null})")) << output_;
  EXPECT_EQ(saved_settings().at("server_url"), "http://localhost:3000/");
  EXPECT_EQ(saved_settings().at("deployment"), "local");
  // Nothing was started for it.
  EXPECT_EQ(fake_docker_calls(dir_, "bin"), "");
}

}  // namespace
}  // namespace tellune::local_stack
