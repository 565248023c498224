// The instance registry read from real `local-instances.json` files, the adoption of an
// existing installation, and which instance serves a saved server.

#include "src/local_stack/local_instances.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/unique_fd.hpp"
#include "src/app/app_services.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

using ::testing::StartsWith;
using testing::TempDir;

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string entry(std::string_view id, std::string_view name, int frontend, int api,
                  bool installed = true) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","frontend_port":)" + std::to_string(frontend) + R"(,"api_port":)" +
         std::to_string(api) + R"(,"installed":)" + (installed ? "true" : "false") + "}";
}

struct RegistryCase {
  std::string name;
  // The file's text; none for no file.
  std::optional<std::string> file;
  // Whether `local-stack/docker-compose.yml` exists in the data folder.
  bool legacy_folder;
  // The ids read, or the error text (a prefix for the JSON reader's faults).
  std::variant<std::vector<std::string>, std::string> expected;
};

TEST(ReadInstances, ReadsAdoptsAndValidates) {
  const std::string uuid(kUuid);
  const std::string other(kOtherUuid);
  const std::string third = "9b2e4c1a-0d3f-4e5a-8b6c-7d8e9f0a1b2c";
  const std::string over_long(81, 'n');
  const RegistryCase cases[] = {
      {"no file", std::nullopt, false, std::vector<std::string>{}},
      {"empty array", "[]", false, std::vector<std::string>{}},
      {"zero bytes", "", false, std::string("Cannot read local instance registry: ")},
      {"two instances",
       "[" + entry(uuid, "Một", 3001, 8001) + ",\n" + entry(other, "Two", 3002, 8002, false) + "]",
       false, std::vector<std::string>{uuid, other}},
      {"array element and extra keys",
       R"([[")" + uuid + R"(","A",3001,8001,true],{"x":[1],)" +
           entry(other, "B", 3002, 8002).substr(1) + "]",
       false, std::vector<std::string>{uuid, other}},
      {"a key given twice",
       R"([{"id":"legacy","id":"legacy","name":"A","frontend_port":3000,)"
       R"("api_port":8000,"installed":true}])",
       false, std::string("Cannot read local instance registry: ")},
      {"a missing key", R"([{"id":"legacy","name":"A","frontend_port":3000,"api_port":8000}])",
       false, std::string("Cannot read local instance registry: ")},
      {"a port beyond 16 bits", "[" + entry(uuid, "A", 70000, 8001) + "]", false,
       std::string("Cannot read local instance registry: ")},
      {"no file, existing installation", std::nullopt, true, std::vector<std::string>{"legacy"}},
      {"installation beside others", "[" + entry(uuid, "A", 3001, 8001) + "]", true,
       std::vector<std::string>{uuid, "legacy"}},
      {"installation already listed", "[" + entry("legacy", "Old", 3000, 8000) + "]", true,
       std::vector<std::string>{"legacy"}},
      {"installation overlapping a port", "[" + entry(uuid, "A", 3000, 8005) + "]", true,
       std::string("Local instances have invalid or overlapping ports.")},
      {"upper-case, braced, URN and simple ids read canonically",
       "[" + entry("0F8FAD5B-D9CB-469F-A165-70867728950E", "A", 3001, 8001) + "," +
           entry("{" + other + "}", "B", 3002, 8002) + "," +
           entry("urn:uuid:" + third, "C", 3003, 8003) + "," +
           entry("0f8fad5bd9cb469fa16570867728950f", "D", 3004, 8004) + "]",
       false, std::vector<std::string>{uuid, other, third, "0f8fad5b-d9cb-469f-a165-70867728950f"}},
      {"one id in two spellings",
       "[" + entry(uuid, "A", 3001, 8001) + "," +
           entry("{0F8FAD5B-D9CB-469F-A165-70867728950E}", "B", 3002, 8002) + "]",
       false, std::string("Invalid or duplicate local instance.")},
      {"legacy2", "[" + entry("legacy2", "A", 3001, 8001) + "]", false,
       std::string("Invalid local instance id.")},
      {"LEGACY", "[" + entry("LEGACY", "A", 3001, 8001) + "]", false,
       std::string("Invalid local instance id.")},
      {"duplicate id",
       "[" + entry(uuid, "A", 3001, 8001) + "," + entry(uuid, "B", 3002, 8002) + "]", false,
       std::string("Invalid or duplicate local instance.")},
      {"name of 80 characters", "[" + entry(uuid, std::string(80, 'n'), 3001, 8001) + "]", false,
       std::vector<std::string>{uuid}},
      {"name of 81 characters", "[" + entry(uuid, over_long, 3001, 8001) + "]", false,
       std::string("Invalid or duplicate local instance.")},
      {"blank name", "[" + entry(uuid, "   ", 3001, 8001) + "]", false,
       std::string("Invalid or duplicate local instance.")},
      {"name with a tab", "[" + entry(uuid, "a\\tb", 3001, 8001) + "]", false,
       std::string("Invalid or duplicate local instance.")},
      {"name with a C1 control", "[" + entry(uuid, "a\\u0085b", 3001, 8001) + "]", false,
       std::string("Invalid or duplicate local instance.")},
      {"name with surrounding spaces", "[" + entry(uuid, "  A  ", 3001, 8001) + "]", false,
       std::vector<std::string>{uuid}},
      {"a port used twice",
       "[" + entry(uuid, "A", 3000, 8000) + "," + entry(other, "B", 8000, 3001) + "]", false,
       std::string("Local instances have invalid or overlapping ports.")},
      {"both ports equal", "[" + entry(uuid, "A", 3005, 3005) + "]", false,
       std::string("Local instances have invalid or overlapping ports.")},
      {"a port below 1024", "[" + entry(uuid, "A", 1023, 8001) + "]", false,
       std::string("Local instances have invalid or overlapping ports.")},
  };
  for (const RegistryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file)
      dir.write("config/local-instances.json", *c.file);
    if (c.legacy_folder)
      dir.write("data/local-stack/docker-compose.yml", "services: {}\n");
    Result<std::vector<Instance>> read = read_instances(dir / "config", dir / "data");
    if (const auto* ids = std::get_if<std::vector<std::string>>(&c.expected)) {
      ASSERT_TRUE(read) << read.error().message;
      std::vector<std::string> got;
      for (const Instance& instance : *read)
        got.push_back(instance.id);
      EXPECT_EQ(got, *ids);
    } else {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().message, StartsWith(std::get<std::string>(c.expected)));
    }
    // Reading never writes the registry.
    EXPECT_EQ(std::filesystem::exists(dir / "config/local-instances.json"), c.file.has_value());
  }
}

TEST(ReadInstances, KeepsTheRecordsAsWritten) {
  TempDir dir;
  dir.write("config/local-instances.json",
            "[" + entry(kUuid, "  Máy chủ  ", 3001, 8001, false) + "]");
  dir.write("data/local-stack/docker-compose.yml", "");
  const std::vector<Instance> expected{
      {.id = std::string(kUuid),
       .name = "  Máy chủ  ",
       .frontend_port = 3001,
       .api_port = 8001,
       .installed = false},
      {.id = "legacy",
       .name = "Tellune (existing installation)",
       .frontend_port = 3000,
       .api_port = 8000,
       .installed = true},
  };
  EXPECT_EQ(read_instances(dir / "config", dir / "data"), expected);
}

TEST(ReadInstances, UnreadableFilesGiveTheSystemTextAsASentence) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config/local-instances.json");
  Result<std::vector<Instance>> folder = read_instances(dir / "config", dir / "data");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory.");

  TempDir other;
  other.write("config/local-instances.json", "[\"\xff\"]");
  Result<std::vector<Instance>> bytes = read_instances(other / "config", other / "data");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "The file is not valid UTF-8.");
}

TEST(InstanceLoopbackUrl, LegacyByNameOthersByAddress) {
  EXPECT_EQ(instance_loopback_url(legacy_instance()).href(), "http://localhost:3000/");
  EXPECT_EQ(instance_loopback_url({.id = std::string(kUuid), .frontend_port = 3007}).href(),
            "http://127.0.0.1:3007/");
}

TEST(InstanceServing, MatchesTheOriginOnly) {
  const std::vector<Instance> instances{
      {.id = std::string(kUuid), .name = "A", .frontend_port = 3002, .api_port = 8002},
      legacy_instance(),
  };
  const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> cases[] = {
      {"http://127.0.0.1:3002/dashboard?x=1#y", kUuid}, {"http://localhost:3002/", std::nullopt},
      {"https://127.0.0.1:3002/", std::nullopt},        {"http://localhost:3000/", "legacy"},
      {"http://127.0.0.1:3000/", std::nullopt},         {std::nullopt, std::nullopt},
  };
  for (const auto& [server, id] : cases) {
    std::optional<url::Url> url;
    if (server)
      url = url::Url::parse(*server).value();
    std::optional<Instance> found = instance_serving(url, instances);
    EXPECT_EQ(found ? std::optional<std::string_view>(found->id) : std::nullopt, id)
        << server.value_or("(no server)");
  }
}

TEST(ResolveLocalServer, ReadsTheSavedServerAndTheRegistry) {
  TempDir dir;
  testing::EnvOverride env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  auto app = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(), {});
  ASSERT_TRUE(app);
  const auto config = dir / "config/com.brisca.tellune";
  app->manage(settings::SettingsStore(config));

  EXPECT_EQ(resolve_local_server(*app).value(), std::nullopt);
  dir.write("config/com.brisca.tellune/server.json", R"({"server_url":"http://localhost:3000/"})");
  EXPECT_EQ(resolve_local_server(*app).value(), std::nullopt);
  dir.write("data/com.brisca.tellune/local-stack/docker-compose.yml", "");
  EXPECT_EQ(resolve_local_server(*app).value(), legacy_instance());
  dir.write("config/com.brisca.tellune/local-instances.json", "{");
  Result<std::optional<Instance>> broken = resolve_local_server(*app);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, StartsWith("Cannot read local instance registry: "));
}

TEST(SaveInstances, WritesThePrettyRegistryWhole) {
  TempDir dir;
  const auto file = dir / "config/local-instances.json";
  const std::vector<Instance> instances{
      {.id = std::string(kUuid),
       .name = "Máy \"chủ\"",
       .frontend_port = 3001,
       .api_port = 8001,
       .installed = false},
      legacy_instance(),
  };
  ASSERT_TRUE(save_instances(file, instances));
  EXPECT_EQ(testing::read_file(file),
            "[\n"
            "  {\n"
            "    \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "    \"name\": \"Máy \\\"chủ\\\"\",\n"
            "    \"frontend_port\": 3001,\n"
            "    \"api_port\": 8001,\n"
            "    \"installed\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"legacy\",\n"
            "    \"name\": \"Tellune (existing installation)\",\n"
            "    \"frontend_port\": 3000,\n"
            "    \"api_port\": 8000,\n"
            "    \"installed\": true\n"
            "  }\n"
            "]");
  EXPECT_EQ(read_instances(dir / "config", dir / "data"), instances);
  EXPECT_FALSE(std::filesystem::exists(dir / "config/local-instances.json.tmp"));

  ASSERT_TRUE(save_instances(file, {}));
  EXPECT_EQ(testing::read_file(file), "[]");
}

TEST(SaveInstances, RefusesWithoutTouchingTheOldRegistry) {
  TempDir dir;
  const auto file = dir / "local-instances.json";
  dir.write("local-instances.json", "[]");
  const Instance overlapping[] = {
      {.id = std::string(kUuid), .name = "A", .frontend_port = 3000, .api_port = 8000},
      {.id = std::string(kOtherUuid), .name = "B", .frontend_port = 8000, .api_port = 3001},
  };
  Result<void> refused = save_instances(file, overlapping);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Local instances have invalid or overlapping ports.");
  EXPECT_EQ(testing::read_file(file), "[]");

  Result<void> no_folder = save_instances("local-instances.json", {});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, "No instance configuration directory.");

  // A rename that fails leaves whatever the path held, and nothing beside it.
  TempDir blocked;
  std::filesystem::create_directories(blocked / "local-instances.json/inside");
  Result<void> failed = save_instances(blocked / "local-instances.json", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Cannot save local instances: Is a directory.");
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "local-instances.json/inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A socket listening at 127.0.0.1 on a port the kernel chose, and that port.
std::pair<platform::UniqueFd, std::uint16_t> listening_port() {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(socket.get(), 1) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return {};
  return {std::move(socket), ntohs(address.sin_port)};
}

TEST(AllocateInstance, RefusesBadNamesAndTakenPorts) {
  auto [held, port] = listening_port();
  ASSERT_TRUE(held);
  auto [other_held, other] = listening_port();
  ASSERT_TRUE(other_held);
  other_held = platform::UniqueFd();

  // The only pair's console port is taken by another program.
  Result<Instance> taken =
      allocate_instance({}, "A", PortPlan{.frontend_base = port, .api_base = other, .pairs = 1});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "No free local ports are available. Stop an unused application and retry.");
  // The only pair is a registered instance's.
  const Instance registered{
      .id = std::string(kUuid), .name = "A", .frontend_port = other, .api_port = 1024};
  Result<Instance> known = allocate_instance(
      std::span(&registered, 1), "B",
      PortPlan{
          .frontend_base = other, .api_base = static_cast<std::uint16_t>(port + 1), .pairs = 1});
  ASSERT_FALSE(known);

  held = platform::UniqueFd();
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"  Máy chủ  ", "Máy chủ"},
      {"   ", std::nullopt},
      {"a\tb", std::nullopt},
      {std::string(81, 'n'), std::nullopt},
  };
  for (const auto& [name, stored] : names) {
    Result<Instance> made =
        allocate_instance({}, name, PortPlan{.frontend_base = port, .api_base = other, .pairs = 1});
    if (!stored) {
      ASSERT_FALSE(made) << name;
      EXPECT_EQ(made.error().message, "Invalid or duplicate local instance.");
      continue;
    }
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->name, *stored);
    EXPECT_EQ(made->frontend_port, port);
    EXPECT_EQ(made->api_port, other);
    EXPECT_FALSE(made->installed);
    EXPECT_EQ(Uuid::parse(made->id).value().to_string(), made->id);
  }
}

struct AddCase {
  std::string name;
  std::optional<std::string> registry;
  std::optional<std::uint16_t> held_port;
  std::string instance_name;
  // The ports given, or the error text.
  std::variant<std::pair<int, int>, std::string> expected;
};

// The allocation as the set-up makes it, in a network namespace of its own where the base
// ports are free unless the test holds one.
TEST(AllocateInstance, PassesOverUsedAndListeningPorts) {
  const AddCase cases[] = {
      {"empty computer", std::nullopt, std::nullopt, "  Một  ", std::pair(3000, 8000)},
      {"registered ports", "[" + entry(kUuid, "A", 3000, 8001) + "]", std::nullopt, "B",
       std::pair(3002, 8002)},
      {"a program listening on 3000", std::nullopt, 3000, "B", std::pair(3001, 8001)},
      {"a blank name", std::nullopt, std::nullopt, "   ",
       std::string("Invalid or duplicate local instance.")},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.registry)
      dir.write("config/com.brisca.tellune/local-instances.json", *c.registry);
    testing::NamespaceRun run = testing::run_in_net_namespace({
        .argv = {testing::dev_tool_program(), "local-stack", "add", c.instance_name},
        .env = {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()}},
        .listen_port = c.held_port,
    });
    if (run.unavailable)
      GTEST_SKIP() << *run.unavailable;
    const std::string registry =
        testing::read_file(dir / "config/com.brisca.tellune/local-instances.json");
    if (const auto* ports = std::get_if<std::pair<int, int>>(&c.expected)) {
      ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
      Result<Instance> added = json::read<Instance>(run.out);
      ASSERT_TRUE(added) << run.out;
      EXPECT_EQ(added->frontend_port, ports->first);
      EXPECT_EQ(added->api_port, ports->second);
      EXPECT_EQ(added->name, std::string(trim_white_space(c.instance_name)));
      EXPECT_FALSE(added->installed);
      // Saved after what was there.
      Result<std::vector<Instance>> saved = json::read<std::vector<Instance>>(registry);
      ASSERT_TRUE(saved) << registry;
      EXPECT_EQ(saved->back(), *added);
    } else {
      EXPECT_EQ(run.out, R"({"error":")" + std::get<std::string>(c.expected) + "\"}\n");
      EXPECT_EQ(registry, c.registry.value_or(""));
    }
  }
}

// Programs adding instances at the same moment, as two copies of the tool or the tool beside
// the application: every instance one of them reports as added is in the registry.
TEST(ChangeInstances, ProgramsAddingAtOnceLoseNone) {
  constexpr int kRounds = 3;
  constexpr int kPrograms = 6;
  TempDir home;
  std::vector<Instance> reported;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<testing::DevToolRun>> runs;
    for (int i = 0; i < kPrograms; ++i) {
      const std::string name = "Máy " + std::to_string(round) + "-" + std::to_string(i);
      runs.push_back(std::async(std::launch::async, [&home, name] {
        return testing::run_dev_tool({"local-stack", "add", name}, home.path());
      }));
    }
    for (std::future<testing::DevToolRun>& run : runs) {
      const testing::DevToolRun done = run.get();
      ASSERT_EQ(done.code, 0) << done.err;
      ASSERT_FALSE(done.lines.empty()) << done.err;
      Result<Instance> added = json::read<Instance>(done.lines.back());
      ASSERT_TRUE(added) << done.lines.back();
      reported.push_back(std::move(*added));
    }
  }
  const Result<std::vector<Instance>> registry =
      read_instances(home / "config/com.brisca.tellune", home / "data");
  ASSERT_TRUE(registry) << registry.error().message;
  EXPECT_THAT(*registry, ::testing::UnorderedElementsAreArray(reported));
}

TEST(FindLocalInstance, TakesAnyFormOfTheIdAndNamesItsFolder) {
  TempDir dir;
  testing::EnvOverride env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  auto app = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(), {});
  ASSERT_TRUE(app);
  dir.write("config/com.brisca.tellune/local-instances.json",
            "[" + entry("0F8FAD5BD9CB469FA16570867728950E", "A", 3001, 8001) + "]");
  dir.write("data/com.brisca.tellune/local-stack/docker-compose.yml", "");

  Result<Instance> found = find_local_instance(*app, "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->id, kUuid);
  EXPECT_EQ(instance_stack_dir(*app, *found).value(),
            dir / "data/com.brisca.tellune/local-stacks" / kUuid);
  EXPECT_EQ(instance_stack_dir(*app, find_local_instance(*app, "legacy").value()).value(),
            dir / "data/com.brisca.tellune/local-stack");
  for (std::string_view missing : {std::string_view(kOtherUuid), std::string_view("LEGACY")}) {
    Result<Instance> gone = find_local_instance(*app, missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "This local instance no longer exists.");
  }
}

}  // namespace
}  // namespace tellune::local_stack
