// Approved local services: the rules every record meets, the endpoint's normal form checked
// against Node's URL class on addresses meant to slip past a loopback check, and the console's
// commands on a real settings file with the warning answered from a script.

#include "src/local_work/local_services.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/headless/headless_dialog.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/node_url.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

namespace json = boost::json;
using settings::Service;

constexpr std::string_view kIdRule =
    "Use up to 48 letters, digits or underscores for the service ID.";
constexpr std::string_view kNameRule = "Give this service a name (up to 120 characters).";
constexpr std::string_view kNotUrl = "Enter a loopback HTTP address.";
constexpr std::string_view kUrlParts =
    "Use an HTTP address without credentials, query or fragment.";
constexpr std::string_view kNotLoopback =
    "Local services must listen on 127.0.0.1, localhost or [::1].";
constexpr std::string_view kMcpModel = "An MCP service has no model name.";
constexpr std::string_view kModelRule = "Name the model installed in this service.";

Service model_service(std::string endpoint) {
  return {"llm", "Local model", Service::Kind::kModel, std::move(endpoint), "qwen3:8b"};
}

// The stored endpoint, or the message.
std::string validation_outcome(const Result<Service>& validated) {
  return validated ? validated->endpoint : validated.error().message;
}

struct EndpointCase {
  std::string typed;
  std::string expected;  // the stored endpoint or the message
};

TEST(LocalServiceRules, EndpointsAreLoopbackHttpInNormalForm) {
  const EndpointCase cases[] = {
      {"http://localhost:8080/api/", "http://127.0.0.1:8080/api"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTP://[0:0:0:0:0:0:0:1]:9000/", "http://[::1]:9000"},
      {"https://localhost:8443", "https://127.0.0.1:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/v1//", "http://127.0.0.1:8080/v1"},
      {"localhost:8080", std::string(kUrlParts)},
      {"127.0.0.1:8080", std::string(kNotUrl)},
      {"", std::string(kNotUrl)},
      {"http://user@127.0.0.1:8080", std::string(kUrlParts)},
      {"http://:secret@127.0.0.1:8080", std::string(kUrlParts)},
      {"http://127.0.0.1:8080/?", std::string(kUrlParts)},
      {"http://127.0.0.1:8080/#top", std::string(kUrlParts)},
      {"http://127.0.0.1:8080/#", std::string(kUrlParts)},
      {"ftp://127.0.0.1", std::string(kUrlParts)},
      {"http://127.0.0.2:8080", std::string(kNotLoopback)},
      {"http://192.168.1.20:8080", std::string(kNotLoopback)},
  };
  for (const EndpointCase& c : cases)
    EXPECT_EQ(validation_outcome(validate_local_service(model_service(c.typed))), c.expected)
        << c.typed;
}

// What the rules make of Node's reading of `typed`: the same steps, on the fields a browser
// reports. A lone "?" or "#" leaves `search` and `hash` empty but stays in `href`.
std::string as_node_reads(const json::object& node) {
  if (node.contains("error"))
    return std::string(kNotUrl);
  const std::string href(node.at("href").as_string());
  const std::string protocol(node.at("protocol").as_string());
  if ((protocol != "http:" && protocol != "https:") || !node.at("username").as_string().empty() ||
      !node.at("password").as_string().empty() || href.find_first_of("?#") != std::string::npos) {
    return std::string(kUrlParts);
  }
  std::string hostname(node.at("hostname").as_string());
  if (hostname != "127.0.0.1" && hostname != "localhost" && hostname != "[::1]")
    return std::string(kNotLoopback);
  if (hostname == "localhost")
    hostname = "127.0.0.1";
  const std::string port(node.at("port").as_string());
  std::string normal = protocol + "//" + hostname + (port.empty() ? "" : ":" + port) +
                       std::string(node.at("pathname").as_string());
  while (normal.ends_with('/'))
    normal.pop_back();
  return normal;
}

TEST(LocalServiceRules, AddressTricksAreJudgedOnTheParsedHostAsNodeParsesThem) {
  const std::vector<std::string> tricks = {
      "http://0x7f.1:8080/",
      "http://2130706433/",
      "http://0177.0.0.1/",
      "http://127.1/v1",
      "http://127.0.0.1./",
      "http://LOCALHOST:8080/API/",
      "http://localhost./",
      "http://loc%61lhost/",
      "http://localhost.localdomain/",
      "http://[::ffff:127.0.0.1]/",
      "http://[0::1]/",
      "http://[::1%25lo]/",
      "http://127.0.0.1@evil.test/",
      "http://evil.test#@127.0.0.1/",
      "http://evil.test\\@127.0.0.1/",
      "http://127.0.0.1\\@evil.test/",
      "http://127.0.0.1:8080\\.evil.test/",
      "  http://127.0.0.1/  ",
      "http://127.0.\t0.1:80\n80/",
      "http:127.0.0.1:9000",
      "http:/localhost/api/",
      "http:\\\\localhost\\api",
      "https://127.0.0.1:443/",
      "http://127.0.0.1:0/",
      "http://127.0.0.1:65536/",
      "http://[::1]:/",
      "http://127.0.0.1/a/../b/",
      "http://127.0.0.1/%2e%2e/x",
      "http://127.0.0.1/a?",
      "http://:@127.0.0.1/",
      "http://127.0.0.1/%3F#",
      "ws://127.0.0.1/",
      "file://localhost/x",
      "http://0.0.0.0/",
      "http://[::]/",
      "http://127.0.0.1%00.evil.test/",
      "http://%31%32%37.0.0.1/",
      "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/",
  };
  json::array corpus;
  for (const std::string& typed : tricks)
    corpus.push_back(json::object{{"input", typed}, {"base", nullptr}});
  const std::vector<json::value> node = testing::node_url_answers(corpus);
  ASSERT_EQ(node.size(), tricks.size()) << "node did not answer";
  for (std::size_t i = 0; i < tricks.size(); ++i) {
    EXPECT_EQ(validation_outcome(validate_local_service(model_service(tricks[i]))),
              as_node_reads(node[i].as_object()))
        << tricks[i] << " as node reads it: " << json::serialize(node[i]);
  }
}

struct RecordCase {
  Service service;
  std::string expected;  // "ok" or the message
};

TEST(LocalServiceRules, EachFieldHasItsRuleInOrder) {
  std::string e_acute;
  for (int i = 0; i < 120; ++i)
    e_acute += "\xc3\xa9";
  const std::string ok = "http://127.0.0.1:11434/v1";
  const auto model = [&](std::string id, std::string name, std::optional<std::string> m) {
    return Service{std::move(id), std::move(name), Service::Kind::kModel, ok, std::move(m)};
  };
  const auto mcp = [&](std::optional<std::string> m) {
    return Service{"tools", "Tools", Service::Kind::kMcp, ok, std::move(m)};
  };
  const RecordCase cases[] = {
      {model(std::string(48, 'a'), "n", "m"), "ok"},
      {model("A_z_09", "n", "m"), "ok"},
      {model(std::string(49, 'a'), "n", "m"), std::string(kIdRule)},
      {model("", "n", "m"), std::string(kIdRule)},
      {model("my-model", "n", "m"), std::string(kIdRule)},
      {model("caf\xc3\xa9", "n", "m"), std::string(kIdRule)},
      // The id rule comes first, whatever else is wrong.
      {Service{"a b", "", Service::Kind::kMcp, "ftp://x", "m"}, std::string(kIdRule)},
      {model("a", e_acute, "m"), "ok"},
      {model("a", e_acute + "e", "m"), std::string(kNameRule)},
      {model("a", "   ", "m"), std::string(kNameRule)},
      {model("a", "\xe3\x80\x80\t", "m"), std::string(kNameRule)},
      {model("a", "", "m"), std::string(kNameRule)},
      {model("a", "  My model  ", "m"), "ok"},
      {model("a", "n", std::nullopt), std::string(kModelRule)},
      {model("a", "n", ""), std::string(kModelRule)},
      {model("a", "n", " \n"), std::string(kModelRule)},
      {model("a", "n", std::string(200, 'm')), "ok"},
      {model("a", "n", std::string(201, 'm')), std::string(kModelRule)},
      {mcp(std::nullopt), "ok"},
      {mcp(""), std::string(kMcpModel)},
      {mcp("m"), std::string(kMcpModel)},
  };
  for (const RecordCase& c : cases) {
    const Result<Service> validated = validate_local_service(c.service);
    EXPECT_EQ(validated ? "ok" : validated.error().message, c.expected)
        << "id " << c.service.id << ", name " << c.service.name;
    if (validated) {
      EXPECT_EQ(validated->name, c.service.name) << "stored as typed";
    }
  }
}

// The commands on a settings file of their own, the person's answers scripted.
class LocalServiceCommands : public ::testing::Test {
 protected:
  LocalServiceCommands() { work_.app().manage(app::AppDialogs{dialogs_}); }

  Result<std::vector<Service>> save(Service service, std::optional<std::string> answer) {
    if (answer)
      dialogs_->script(*answer);
    return async::run(work_.runtime(), local_save_service(work_.app(), std::move(service)));
  }
  std::vector<Service> stored() const { return local_services(work_.app()); }

  std::shared_ptr<framework::HeadlessDialogs> dialogs_ =
      std::make_shared<framework::HeadlessDialogs>();
  testing::WorkApp work_;
};

TEST_F(LocalServiceCommands, SavingAsksFirstAndStoresTheNormalForm) {
  const Result<std::vector<Service>> saved =
      save({"llm", "Ollama", Service::Kind::kModel, "http://LocalHost:11434/v1/", "qwen3:8b"},
           "Connect");
  const std::vector<Service> expected = {
      {"llm", "Ollama", Service::Kind::kModel, "http://127.0.0.1:11434/v1", "qwen3:8b"}};
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(stored(), expected);
  const auto records = dialogs_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "warning");
  EXPECT_EQ(records[0].title, "Connect a local service?");
  EXPECT_EQ(records[0].text,
            "Allow your agents to use Ollama at http://127.0.0.1:11434/v1 on this computer?\n\n"
            "Requests can send conversation content to this service. An MCP server can act with "
            "your local account's permissions.");
  EXPECT_EQ(records[0].buttons, (std::vector<std::string>{"Connect", "Cancel"}));
}

TEST_F(LocalServiceCommands, ResavingAnIdReplacesItAtTheEnd) {
  ASSERT_TRUE(save(model_service("http://127.0.0.1:1"), "Connect"));
  ASSERT_TRUE(
      save({"tools", "Tools", Service::Kind::kMcp, "http://[::1]:2/mcp", std::nullopt}, "Connect"));
  const Result<std::vector<Service>> saved =
      save({"llm", "Renamed", Service::Kind::kModel, "http://127.0.0.1:3", "other"}, "Connect");
  ASSERT_TRUE(saved);
  const std::vector<Service> expected = {
      {"tools", "Tools", Service::Kind::kMcp, "http://[::1]:2/mcp", std::nullopt},
      {"llm", "Renamed", Service::Kind::kModel, "http://127.0.0.1:3", "other"}};
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(stored(), expected);
}

TEST_F(LocalServiceCommands, AnythingButConnectStoresNothing) {
  for (std::optional<std::string> answer :
       {std::optional<std::string>("Cancel"), std::optional<std::string>(std::nullopt)}) {
    const Result<std::vector<Service>> saved = save(model_service("http://127.0.0.1:1"), answer);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Connection cancelled.");
  }
  EXPECT_EQ(dialogs_->records().size(), 2u);
  EXPECT_TRUE(stored().empty());
}

TEST_F(LocalServiceCommands, AnInvalidServiceIsRefusedBeforeAnyDialog) {
  const Result<std::vector<Service>> saved = save(model_service("http://10.0.0.1"), "Connect");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, kNotLoopback);
  EXPECT_TRUE(dialogs_->records().empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(LocalServiceCommands, RemovingKeepsTheOthersAndAnUnknownIdIsNoFailure) {
  ASSERT_TRUE(save(model_service("http://127.0.0.1:1"), "Connect"));
  ASSERT_TRUE(
      save({"tools", "Tools", Service::Kind::kMcp, "http://[::1]:2", std::nullopt}, "Connect"));
  const auto unknown = local_remove_service(work_.app(), "LLM");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->size(), 2u);
  const auto removed = local_remove_service(work_.app(), "llm");
  ASSERT_TRUE(removed);
  const std::vector<Service> expected = {
      {"tools", "Tools", Service::Kind::kMcp, "http://[::1]:2", std::nullopt}};
  EXPECT_EQ(*removed, expected);
  EXPECT_EQ(stored(), expected);
}

}  // namespace
}  // namespace tellune::local_work
