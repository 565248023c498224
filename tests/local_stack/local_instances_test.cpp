// The instance registry read from real `local-instances.json` files, the adoption of an
// existing installation, and which instance serves a saved server.

#include "src/local_stack/local_instances.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/headless/headless_backend.hpp"
#include "src/shell/app_services.hpp"
#include "tests/support/env_override.hpp"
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
      {"upper-case, braced and URN ids",
       "[" + entry("0F8FAD5B-D9CB-469F-A165-70867728950E", "A", 3001, 8001) + "," +
           entry("{" + other + "}", "B", 3002, 8002) + "," +
           entry("urn:uuid:" + other, "C", 3003, 8003) + "]",
       false,
       std::vector<std::string>{"0F8FAD5B-D9CB-469F-A165-70867728950E", "{" + other + "}",
                                "urn:uuid:" + other}},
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

TEST(ReadInstances, UnreadableFilesGiveTheSystemText) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config/local-instances.json");
  Result<std::vector<Instance>> folder = read_instances(dir / "config", dir / "data");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");

  TempDir other;
  other.write("config/local-instances.json", "[\"\xff\"]");
  Result<std::vector<Instance>> bytes = read_instances(other / "config", other / "data");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "stream did not contain valid UTF-8");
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

}  // namespace
}  // namespace tellune::local_stack
