// The managed configuration read from real managed.json files: which files lock the server,
// which are refused and with which line on standard error, and the notice a locked switch gets.

#include "src/app/managed_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/headless/headless_backend.hpp"
#include "platform/process.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::app {
namespace {

using testing::TempDir;

struct ManagedCase {
  std::string name;
  // The file's bytes; none for no file.
  std::optional<std::string> file;
  std::optional<std::string> server;
  bool locked;
  // The complaint after "{path}: "; none for a silent reading.
  std::optional<std::string> complaint;
};

const ManagedCase kCases[] = {
    {"no file", std::nullopt, std::nullopt, false, std::nullopt},
    {"locked server", R"({"serverUrl":"https://morvik.example.com","serverLocked":true})",
     "https://morvik.example.com/", true, std::nullopt},
    {"server only", R"({"serverUrl":"  morvik.example.com/app  "})",
     "https://morvik.example.com/app", false, std::nullopt},
    {"array form", R"(["https://morvik.example.com:8443", true])",
     "https://morvik.example.com:8443/", true, std::nullopt},
    {"extra keys", R"({"note":{"a":[1,2]},"serverUrl":"https://m.example","serverLocked":false})",
     "https://m.example/", false, std::nullopt},
    {"lock without a server", R"({"serverLocked":true})", std::nullopt, false, std::nullopt},
    {"lock with a blank server", R"({"serverUrl":"   ","serverLocked":true})", std::nullopt, false,
     std::nullopt},
    {"lock with a null server", R"({"serverUrl":null,"serverLocked":true})", std::nullopt, false,
     std::nullopt},
    {"loopback http", R"({"serverUrl":"http://localhost:3000","serverLocked":true})",
     "http://localhost:3000/", true, std::nullopt},
    {"not UTF-8", "{\"serverUrl\":\"https://m\xFF.example\",\"serverLocked\":true}", std::nullopt,
     false, std::nullopt},
    {"empty file", "", std::nullopt, false,
     "Not a policy: EOF while parsing a value at line 1 column 1"},
    {"a JSON text", R"("https://m.example")", std::nullopt, false,
     R"(Not a policy: invalid type: string "https://m.example", expected struct Raw at line 1 column 1)"},
    {"a key given twice", R"({"serverUrl":"https://a.example","serverUrl":"https://b.example"})",
     std::nullopt, false, "Not a policy: duplicate field `serverUrl` at line 1 column 46"},
    {"a wrong type", R"({"serverLocked":"yes"})", std::nullopt, false,
     R"(Not a policy: invalid type: string "yes", expected a boolean at line 1 column 17)"},
    {"http elsewhere", R"({"serverUrl":"http://morvik.example.com","serverLocked":true})",
     std::nullopt, false,
     "http://morvik.example.com would send your sign-in in the clear. Use https for a server "
     "that is not on this machine."},
    {"credentials", R"({"serverUrl":"https://me:secret@morvik.example.com"})", std::nullopt, false,
     "A server address cannot contain credentials."},
};

TEST(ReadManagedFile, LocksOrRefusesAsTheFileSays) {
  for (const ManagedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "managed.json";
    if (c.file)
      dir.write("managed.json", *c.file);
    const ManagedReading reading = read_managed_file(file);
    EXPECT_EQ(reading.config.server ? std::optional(reading.config.server->href()) : std::nullopt,
              c.server);
    EXPECT_EQ(reading.config.locked, c.locked);
    EXPECT_EQ(reading.config.flag, std::nullopt);
    EXPECT_EQ(reading.complaint,
              c.complaint ? std::optional(file.string() + ": " + *c.complaint) : std::nullopt);
  }
}

TEST(ReadManagedFile, AFolderInPlaceOfTheFileIsNotManaged) {
  TempDir dir;
  std::filesystem::create_directories(dir / "managed.json");
  const ManagedReading reading = read_managed_file(dir / "managed.json");
  EXPECT_EQ(reading.config.server, std::nullopt);
  EXPECT_EQ(reading.complaint, std::nullopt);
}

// The whole path from the outside: the program-data folder of a test build, the file, and the
// exact line on standard error.
TEST(ReadManagedConfig, ToolWritesTheComplaintLineOnStandardError) {
  for (const ManagedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file)
      dir.write("managed.json", *c.file);
    auto child = platform::start_child({
        .program = testing::dev_tool_program(),
        .args = {"managed-config"},
        .env = {{"TELLUNE_TEST_PROGRAM_DATA_DIR", dir.path().string()}},
        .out = platform::Stdio::pipe(),
        .err = platform::Stdio::pipe(),
    });
    ASSERT_TRUE(child) << child.error().message;
    auto outcome =
        child->run_to_end({.bytes = 1 << 16}, {.bytes = 1 << 16}, std::chrono::seconds(60));
    ASSERT_TRUE(outcome && outcome->status && outcome->status->success());
    const std::string path = (dir / "managed.json").string();
    EXPECT_EQ(outcome->err.bytes, c.complaint ? path + ": " + *c.complaint + "\n" : "");
    const std::string server = c.server ? "\"" + *c.server + "\"" : "null";
    EXPECT_EQ(outcome->out.bytes, R"({"path":")" + path + R"(","server":)" + server +
                                      R"(,"locked":)" + (c.locked ? "true" : "false") + "}\n");
  }
}

TEST(ManagedLockNotice, RefusesOtherOriginsWhileLocked) {
  auto app = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(), {});
  ASSERT_TRUE(app);
  const auto notice = [&](std::string_view server) {
    return managed_lock_notice(*app, url::Url::parse(server).value());
  };
  // An empty configuration, as the assembly registers it, manages nothing.
  app->manage(shell_core::ManagedConfig{});
  EXPECT_EQ(notice("https://anything.example/"), std::nullopt);
  EXPECT_EQ(managed_config_copy(*app).server, std::nullopt);

  const shell_core::ManagedConfig locked{
      .server = url::Url::parse("https://morvik.example.com/").value(),
      .locked = true,
      .flag = std::nullopt};
  // As the setup sequence keeps what it read.
  *app->state<shell_core::ManagedConfig>().lock_ignoring_poison() = locked;
  const std::pair<std::string_view, bool> cases[] = {
      {"https://morvik.example.com/", true},
      {"https://morvik.example.com:443/dashboard", true},
      {"https://morvik.example.com:8443/", false},
      {"http://morvik.example.com/", false},
      {"https://other.example.com/", false},
  };
  for (const auto& [server, allowed] : cases) {
    EXPECT_EQ(notice(server),
              allowed ? std::nullopt : std::optional<std::string>(kManagedLockNotice))
        << server;
  }
  EXPECT_EQ(managed_config_copy(*app).server, locked.server);
  EXPECT_TRUE(managed_config_copy(*app).locked);
}

TEST(ManagedLockNotice, AnUnlockedServerAllowsEveryServer) {
  auto app = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(), {});
  ASSERT_TRUE(app);
  app->manage(shell_core::ManagedConfig{.server = url::Url::parse("https://m.example/").value(),
                                        .locked = false,
                                        .flag = std::nullopt});
  EXPECT_EQ(managed_lock_notice(*app, url::Url::parse("https://other.example/").value()),
            std::nullopt);
}

}  // namespace
}  // namespace tellune::app
