// The set-up's request, its owner record and bootstrap command, and the refusals that must
// leave everything as it was: bad requests, a busy operation lock, a second set-up at the same
// time, and instances that cannot be chosen. A fake docker on PATH logs every call.

#include "src/local_stack/local_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "base/json/codec.hpp"
#include "src/local_stack/operation_lock.hpp"
#include "tests/local_stack/fake_docker.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::local_stack {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Owner valid_owner() {
  return {.email = "ana@example.com",
          .password = "correct horse",
          .organization = "Acme",
          .provider = "openai",
          .api_key = std::nullopt,
          .instance_name = std::nullopt,
          .instance_id = std::nullopt};
}

TEST(CheckOwner, EachRuleAndItsMessage) {
  const std::string email_text = "Enter an email address to sign in with.";
  const std::string password_text = "Choose a password of at least 8 characters.";
  const std::string organization_text = "Name your organization - up to 100 characters.";
  const std::string name_text = "Name this instance using 1\u201380 characters.";
  struct Case {
    std::string name;
    Owner owner;
    std::string error;  // empty: passes
  };
  const auto with = [](auto change) {
    Owner owner = valid_owner();
    change(owner);
    return owner;
  };
  const std::vector<Case> cases = {
      {"valid", valid_owner(), ""},
      {"blanks around the e-mail", with([](Owner& o) { o.email = " \u3000ana@example.com\t"; }),
       ""},
      {"a second @", with([](Owner& o) { o.email = "a@b@example.com"; }), ""},
      {"a blank inside", with([](Owner& o) { o.email = "an a@example.com"; }), email_text},
      {"a no-break space inside", with([](Owner& o) { o.email = "ana\u00A0@example.com"; }),
       email_text},
      {"nothing before @", with([](Owner& o) { o.email = "@example.com"; }), email_text},
      {"nothing after @", with([](Owner& o) { o.email = "ana@"; }), email_text},
      {"no dot after @", with([](Owner& o) { o.email = "ana.b@localhost"; }), email_text},
      {"no @", with([](Owner& o) { o.email = "ana.example.com"; }), email_text},
      {"eight spaces", with([](Owner& o) { o.password = "        "; }), ""},
      {"eight characters of two bytes", with([](Owner& o) { o.password = "ééééééé\u00e9"; }), ""},
      {"seven characters", with([](Owner& o) { o.password = "1234567"; }), password_text},
      {"100 characters", with([](Owner& o) { o.organization = " " + std::string(100, 'o') + " "; }),
       ""},
      {"101 characters", with([](Owner& o) { o.organization = std::string(101, 'o'); }),
       organization_text},
      {"a blank organization", with([](Owner& o) { o.organization = "  "; }), organization_text},
      {"every provider", with([](Owner& o) { o.provider = "openrouter"; }), ""},
      {"a capital", with([](Owner& o) { o.provider = "OpenAI"; }),
       "OpenAI is not a provider Tellune can start on."},
      {"a blank around the provider", with([](Owner& o) { o.provider = "google "; }),
       "google  is not a provider Tellune can start on."},
      {"an empty instance name", with([](Owner& o) { o.instance_name = ""; }), name_text},
      {"a blank instance name", with([](Owner& o) { o.instance_name = " "; }), name_text},
      {"80 characters", with([](Owner& o) { o.instance_name = std::string(80, 'n'); }), ""},
      {"81 characters counted untrimmed",
       with([](Owner& o) { o.instance_name = std::string(80, 'n') + " "; }), name_text},
      {"a line break", with([](Owner& o) { o.instance_name = "Home\nlab"; }), name_text},
      {"a C1 control", with([](Owner& o) { o.instance_name = "Home\u0085lab"; }), name_text},
      {"the e-mail checked first", with([](Owner& o) {
         o.email = "x";
         o.password = "";
       }),
       email_text},
  };
  for (const Case& c : cases) {
    const Result<void> checked = check_owner(c.owner);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.error) << c.name;
    }
  }
}

TEST(OwnerJson, ReadAsObjectOrSevenElementsAndWrittenWithoutTheKey) {
  const Result<Owner> object = json::read<Owner>(
      R"({"provider":"google","password":" pw  ","organization":" Org ","email":" a@b.co ",)"
      R"("api_key":"sk-1","instance_name":null,"extra":1})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->password, " pw  ");
  EXPECT_EQ(object->api_key, "sk-1");
  EXPECT_EQ(object->instance_id, std::nullopt);
  EXPECT_EQ(write_owner_json(*object),
            R"({"email":" a@b.co ","password":" pw  ","organization":" Org ","provider":"google",)"
            R"("api_key":null,"instance_name":null,"instance_id":null})");

  const Result<Owner> array =
      json::read<Owner>(R"(["a@b.co","password","Org","anthropic",null,"Lab","id-1"])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->instance_name, "Lab");
  EXPECT_EQ(array->instance_id, "id-1");

  const std::pair<std::string, std::string> refused[] = {
      {R"(["a@b.co","password","Org"])", "struct Owner with 7 elements"},
      {R"({"email":"a@b.co","password":"p","organization":"O"})", "missing field `provider`"},
      {R"({"email":"a","email":"b","password":"p","organization":"O","provider":"x"})",
       "duplicate field `email`"},
      {R"({"email":1,"password":"p","organization":"O","provider":"x"})", "expected a string"},
  };
  for (const auto& [text, part] : refused) {
    const Result<Owner> read = json::read<Owner>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error().message, HasSubstr(part)) << text;
  }
}

TEST(OwnerArgument, AnArrayHoldsAllSevenMembersOrIsRefused) {
  const struct {
    const char* text;
    std::optional<std::string> error;
  } cases[] = {
      {R"(["a@b.co","password","Org","anthropic",null,"Lab","id-1"])", std::nullopt},
      {R"({"email":"a@b.co","password":"p","organization":"O","provider":"x"})", std::nullopt},
      {R"(["a@b.co","password","Org","anthropic",null,"Lab"])",
       "invalid length 6, expected struct Owner with 7 elements"},
      {R"(["a@b.co","password","Org","anthropic",null,"Lab","id-1",null])",
       "invalid length 8, expected struct Owner with 7 elements"},
      {R"([])", "invalid length 0, expected struct Owner with 7 elements"},
      {R"("a@b.co")", "expected struct Owner"},
  };
  for (const auto& c : cases) {
    const Result<Owner> read = read_owner(boost::json::parse(c.text));
    EXPECT_EQ(read.has_value(), !c.error) << c.text;
    if (c.error && !read) {
      EXPECT_THAT(read.error().message, HasSubstr(*c.error)) << c.text;
    }
  }
}

TEST(BootstrapCommand, SecretsTravelInTheEnvironmentOnly) {
  const std::vector<std::string> tail = {
      "app", "python", "-c",
      "import json,os; from app.commands.bootstrap import bootstrap; "
      "o=json.loads(os.environ['MORVIK_BOOTSTRAP_OWNER']); "
      "bootstrap.main(args=['--email',o['email'].strip(),'--password',o['password'],'--org',"
      "o['organization'].strip(),'--provider',o['provider']])"};
  struct Case {
    std::optional<std::string> api_key;
    std::optional<std::string> passed;
  };
  for (const Case& c : {Case{"  sk-secret \n", "sk-secret"}, Case{"   ", std::nullopt},
                        Case{std::nullopt, std::nullopt}}) {
    Owner owner = valid_owner();
    owner.api_key = c.api_key;
    const platform::Command command = bootstrap_command(
        platform::Command{.program = "/usr/bin/docker", .args = {"compose", "-p", "x"}}, owner);
    std::vector<std::string> args = {"compose", "-p", "x", "exec", "-T"};
    if (c.passed)
      args.insert(args.end(), {"-e", "BOOTSTRAP_API_KEY"});
    args.insert(args.end(), {"-e", "MORVIK_BOOTSTRAP_OWNER"});
    args.insert(args.end(), tail.begin(), tail.end());
    EXPECT_EQ(command.args, args) << c.api_key.value_or("(none)");
    EXPECT_EQ(command.env.at("BOOTSTRAP_API_KEY"), c.passed);
    EXPECT_EQ(command.env.at("MORVIK_BOOTSTRAP_OWNER"), write_owner_json(owner));
    for (const std::string& arg : command.args) {
      EXPECT_THAT(arg, ::testing::Not(HasSubstr(owner.password)));
      EXPECT_THAT(arg, ::testing::Not(HasSubstr("sk-secret")));
    }
  }
}

// A set-up on a headless application with a fake docker whose engine answers.
class SetUpRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("PATH", (dir_ / "bin").string());
    env_.unset("DOCKER_HOST");
    env_.unset("DOCKER_CONTEXT");
    use_docker({});
    stack_.emplace();
  }

  void use_docker(FakeDocker fake) {
    fake.info_ending = "echo 8589934592";
    write_fake_docker(dir_, "bin", fake);
  }
  const framework::App& app() const { return stack_->app(); }
  std::filesystem::path registry() const {
    return dir_ / "config/com.brisca.tellune/local-instances.json";
  }
  std::string calls() const { return fake_docker_calls(dir_, "bin"); }
  std::size_t events() const { return stack_->backend().events().size(); }

  // Registers `instances` by hand.
  void register_instances(const std::string& json_text) const {
    dir_.write("config/com.brisca.tellune/local-instances.json", json_text);
  }

  testing::TempDir dir_;
  testing::EnvOverride env_;
  std::optional<StackApp> stack_;
};

TEST_F(SetUpRefusals, ABadRequestTouchesNothing) {
  Owner owner = valid_owner();
  owner.provider = "OpenAI";
  const Result<url::Url> set_up = set_up_local_stack(app(), owner);
  ASSERT_FALSE(set_up);
  EXPECT_EQ(set_up.error().message, "OpenAI is not a provider Tellune can start on.");
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(std::filesystem::exists(registry()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
  EXPECT_EQ(events(), 0u);
}

TEST_F(SetUpRefusals, ABusyOperationLockRefusesAtOnce) {
  {
    Result<LocalOperation> held = try_local_operation(app());
    ASSERT_TRUE(held);
    const Result<url::Url> set_up = set_up_local_stack(app(), valid_owner());
    ASSERT_FALSE(set_up);
    EXPECT_EQ(set_up.error().message, kOperationBusy);
    EXPECT_EQ(calls(), "");
  }
  // Released with its holder, on the failing path too.
  EXPECT_TRUE(try_local_operation(app()));
  Owner bad = valid_owner();
  bad.instance_id = "not registered";
  EXPECT_FALSE(set_up_local_stack(app(), bad));
  EXPECT_TRUE(try_local_operation(app()));
}

TEST_F(SetUpRefusals, TwoSetUpsAtOnceRunOneAndRefuseTheOther) {
  // The first one's Compose check waits until the test lets it fail.
  const std::filesystem::path go = dir_ / "go";
  use_docker(
      {.compose_version_ending = "while [ ! -e '" + go.string() +
                                 "' ]; do /bin/sleep 0.05; done; echo 'no compose' >&2; exit 1"});
  auto first =
      std::async(std::launch::async, [&] { return set_up_local_stack(app(), valid_owner()); });
  ASSERT_TRUE(testing::wait_until(
      [&] { return calls().find("compose version") != std::string::npos; }, 20s));

  const Result<url::Url> second = set_up_local_stack(app(), valid_owner());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kOperationBusy);
  dir_.write("go", "");
  const Result<url::Url> first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_THAT(first_result.error().message,
              ::testing::StartsWith("Could not check Docker Compose; update Docker Desktop if "
                                    "Compose is missing. "));
  // One Compose check only, and nothing recorded.
  const std::string log = calls();
  EXPECT_EQ(log.find("compose version"), log.rfind("compose version"));
  EXPECT_FALSE(std::filesystem::exists(registry()));
  EXPECT_EQ(events(), 0u);
}

TEST_F(SetUpRefusals, InstancesThatCannotBeChosenLeaveTheRegistryAsItWas) {
  const std::string installed_id = "1f0e2d3c-4b5a-4978-8665-544332211000";
  const std::string pending_id = "2f0e2d3c-4b5a-4978-8665-544332211000";
  const std::string registered =
      R"([{"id":")" + installed_id +
      R"(","name":"Done","frontend_port":3001,"api_port":8001,"installed":true},)"
      R"({"id":")" +
      pending_id + R"(","name":"Half","frontend_port":3002,"api_port":8002,"installed":false}])";
  register_instances(registered);
  struct Case {
    std::string name;
    Owner owner;
    std::string error;
  };
  const auto with = [](auto change) {
    Owner owner = valid_owner();
    change(owner);
    return owner;
  };
  std::string braced = "{" + installed_id + "}";
  for (char& c : braced)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"an unknown id",
       with([](Owner& o) { o.instance_id = "3f0e2d3c-4b5a-4978-8665-544332211000"; }),
       "This instance no longer exists."},
      {"an id of blanks", with([](Owner& o) { o.instance_id = "   "; }),
       "This instance no longer exists."},
      {"an installed id in another form", with([&](Owner& o) { o.instance_id = braced; }),
       "This instance is already installed. Connect to it instead."},
      {"an organization too long for a name",
       with([](Owner& o) { o.organization = std::string(81, 'o'); }),
       "Invalid or duplicate local instance."},
  };
  for (const Case& c : cases) {
    const Result<url::Url> set_up = set_up_local_stack(app(), c.owner);
    ASSERT_FALSE(set_up) << c.name;
    EXPECT_EQ(set_up.error().message, c.error) << c.name;
    EXPECT_EQ(testing::read_file(registry()), registered) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/com.brisca.tellune/local-stacks")) << c.name;
    EXPECT_EQ(events(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tellune::local_stack
