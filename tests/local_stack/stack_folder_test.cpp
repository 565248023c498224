// The stack folder written into real folders: the exact override and .env, what a second write
// keeps, the adopted installation, and the deployment template read by a YAML parser.

#include "src/local_stack/stack_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "src/local_stack/deployment_template.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_stack {
namespace {

using ::testing::MatchesRegex;
using testing::TempDir;

constexpr std::string_view kFolderInstanceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

Instance instance(std::string_view id = kFolderInstanceId) {
  return Instance{.id = std::string(id), .name = "A", .frontend_port = 3002, .api_port = 8002};
}

TEST(DesktopOverride, PublishesOnTheLoopbackAtTheInstancePorts) {
  EXPECT_EQ(desktop_override(instance()),
            "services:\n"
            "  app:\n"
            "    ports: !override\n"
            "      - \"127.0.0.1:8002:8000\"\n"
            "  frontend:\n"
            "    ports: !override\n"
            "      - \"127.0.0.1:3002:3000\"\n"
            "    environment:\n"
            "      SESSION_COOKIE_NAMESPACE: \"0f8fad5b-d9cb-469f-a165-70867728950e\"\n");
  EXPECT_EQ(desktop_override(legacy_instance()),
            "services:\n"
            "  app:\n"
            "    ports: !override\n"
            "      - \"127.0.0.1:8000:8000\"\n"
            "  frontend:\n"
            "    ports: !override\n"
            "      - \"127.0.0.1:3000:3000\"\n");
}

TEST(ComposeEnvLiteral, EscapesWhatComposeWouldExpand) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/home/an/data", "\"/home/an/data\""},
      {"/home/$USER/it's \"here\"", R"("/home/\$USER/it's \"here\"")"},
      {"/a\\b", R"("/a\\b")"},
      {"/line\nbreak\r", R"("/line\nbreak\r")"},
  };
  for (const auto& [value, literal] : cases)
    EXPECT_EQ(compose_env_literal(value), literal) << value;
}

TEST(WriteStackFolder, WritesTheFilesOnceAndTheOverrideEveryTime) {
  TempDir dir;
  // A data folder whose path Compose would otherwise expand or cut.
  const auto stack = dir / "data $HOME \"x\"/local-stacks" / kFolderInstanceId;
  ASSERT_EQ(write_stack_folder(stack, instance()), stack);

  EXPECT_EQ(testing::read_file(stack / "docker-compose.yml"), deployment_template());
  EXPECT_EQ(testing::read_file(stack / "docker-compose.desktop.yml"), desktop_override(instance()));
  EXPECT_TRUE(std::filesystem::is_directory(stack / "workspaces"));
  const std::string env = testing::read_file(stack / ".env");
  const std::string hex = "[0-9a-f]{64}";
  EXPECT_THAT(env, MatchesRegex("MORVIK_VERSION=1\\.90\\.1\n"
                                "SECRET_KEY=" +
                                hex +
                                "\n"
                                "VAULT_MASTER_KEY=" +
                                hex +
                                "\n"
                                "POSTGRES_PASSWORD=" +
                                hex +
                                "\n"
                                "PUBLIC_SITE_URL=http://127\\.0\\.0\\.1:3002\n"
                                "PUBLIC_API_URL=http://127\\.0\\.0\\.1:8002\n"
                                "PUBLIC_WS_URL=ws://127\\.0\\.0\\.1:8002\n"
                                "FRONTEND_URL=http://127\\.0\\.0\\.1:3002\n"
                                "CORS_ORIGINS=\\[\"http://127\\.0\\.0\\.1:3002\"\\]\n"
                                "SANDBOX_WORKSPACE_ROOT=.*\n"
                                "FILE_STORAGE_S3_ACCESS_KEY=[0-9a-f]{20}\n"
                                "FILE_STORAGE_S3_SECRET_KEY=[0-9a-f]{40}\n"));
  EXPECT_NE(env.find("SANDBOX_WORKSPACE_ROOT=" +
                     compose_env_literal((stack / "workspaces").string()) + "\n"),
            std::string::npos);
  // Three independent keys.
  std::set<std::string> keys;
  const std::regex key_line("\n(SECRET_KEY|VAULT_MASTER_KEY|POSTGRES_PASSWORD)=([0-9a-f]+)");
  for (auto it = std::sregex_iterator(env.begin(), env.end(), key_line);
       it != std::sregex_iterator(); ++it)
    keys.insert((*it)[2]);
  EXPECT_EQ(keys.size(), 3u);

  // A second write with other ports keeps the keys, the addresses and a hand-edited template,
  // and rewrites only the override.
  dir.write(stack / "docker-compose.yml", "services: {}\n");
  Instance moved = instance();
  moved.frontend_port = 3009;
  ASSERT_TRUE(write_stack_folder(stack, moved));
  EXPECT_EQ(testing::read_file(stack / ".env"), env);
  EXPECT_EQ(testing::read_file(stack / "docker-compose.yml"), "services: {}\n");
  EXPECT_EQ(testing::read_file(stack / "docker-compose.desktop.yml"), desktop_override(moved));
  // Nothing pending is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(stack))
    EXPECT_FALSE(entry.path().string().ends_with(".pending")) << entry.path();
}

TEST(WriteStackFolder, TheAdoptedInstallationKeepsItsOwnSettings) {
  TempDir dir;
  const auto stack = dir / "local-stack";
  dir.write("local-stack/docker-compose.yml", "# the installation's own\n");
  ASSERT_TRUE(write_stack_folder(stack, legacy_instance()));
  EXPECT_EQ(testing::read_file(stack / "docker-compose.yml"), "# the installation's own\n");
  EXPECT_EQ(testing::read_file(stack / "docker-compose.desktop.yml"),
            desktop_override(legacy_instance()));
  EXPECT_FALSE(std::filesystem::exists(stack / ".env"));
  EXPECT_FALSE(std::filesystem::exists(stack / "workspaces"));
}

TEST(WriteStackFolder, AFailureNamesTheFolderAndTheSystemText) {
  TempDir dir;
  dir.write("file", "");
  Result<std::filesystem::path> blocked = write_stack_folder(dir / "file/stack", instance());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Cannot write the stack folder " +
                                         (dir / "file/stack").string() + ": Not a directory.");
}

// What the template gives, as the YAML parser reads it: for each service its profiles, then
// the settings the instance relies on.
constexpr std::string_view kTemplateSummary = R"(
import sys, yaml
compose = yaml.safe_load(open(sys.argv[1]))
services = compose["services"]
for name, service in services.items():
    print(name, ",".join(service.get("profiles", [])) or "-")
print("networks", sorted(compose["networks"]))
print("volumes", sorted(compose["volumes"]))
print("minio ports", services["minio"]["ports"])
print("db password", services["db"]["environment"]["POSTGRES_PASSWORD"])
print("app ports", services["app"]["ports"])
print("render internal", compose["networks"]["render"]["internal"])
)";

TEST(DeploymentTemplate, ParsesWithItsServicesAndRequiresEverySecret) {
  TempDir dir;
  const auto file = dir.write("docker-compose.yml", deployment_template());
  const auto script = dir.write("summary.py", kTemplateSummary);
  const auto out = dir / "summary.txt";
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + file.string() +
                              "' > '" + out.string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testing::read_file(out);
  EXPECT_EQ(testing::read_file(out),
            "migrate -\n"
            "app -\n"
            "db -\n"
            "redis -\n"
            "worker -\n"
            "frontend -\n"
            "minio objectstore\n"
            "artifact-render artifact-render\n"
            "browser browser\n"
            "browser-egress browser\n"
            "pocketd sandbox\n"
            "networks ['backend', 'browser', 'render']\n"
            "volumes ['media_data', 'minio_data', 'postgres_data']\n"
            "minio ports ['127.0.0.1:9000:9000', '127.0.0.1:9001:9001']\n"
            "db password ${POSTGRES_PASSWORD:?POSTGRES_PASSWORD must be set in .env}\n"
            "app ports ['8000:8000']\n"
            "render internal True\n");
  // No secret falls back to a value shared by every computer.
  const std::string_view text = deployment_template();
  for (std::string_view secret :
       {"POSTGRES_PASSWORD", "FILE_STORAGE_S3_ACCESS_KEY", "FILE_STORAGE_S3_SECRET_KEY"}) {
    EXPECT_EQ(text.find(std::string(secret) + ":-"), std::string_view::npos) << secret;
    EXPECT_NE(text.find(std::string(secret) + ":?"), std::string_view::npos) << secret;
  }
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace tellune::local_stack
