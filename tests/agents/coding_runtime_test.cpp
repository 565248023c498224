// The private coding runtime's layout, readiness and look-up, its step runner, and its
// installation from a loopback distribution site with a fake npm run by this machine's node.

#include "src/agents/coding_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/credential_store.hpp"
#include "src/app/app_services.hpp"
#include "src/shell/app_assembly.hpp"
#include "tests/support/agent_tools.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_coding_runtime.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::agents {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

constexpr std::string_view kClaudeExe =
    "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude";
constexpr std::string_view kCodexJs = "node_modules/@openai/codex/bin/codex.js";
constexpr std::string_view kClaudeAdapter =
    "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js";
constexpr std::string_view kCodexAdapter =
    "node_modules/@agentclientprotocol/codex-acp/dist/index.js";

std::string node_path() {
  return node_folder_name() + "/bin/node";
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.insert(entry.path().filename().string());
  return names;
}

// -- Layout, fingerprint and readiness ------------------------------------------------------

TEST(CodingRuntimeLayout, FingerprintHashesTheVersionAndThePackageFilesAsTheyAreInTheTree) {
  const fs::path packages = fs::path(testing::source_file("src/agents/coding_runtime_packages"));
  const std::string package_json = testing::read_file(packages / "package.json");
  const std::string lock = testing::read_file(packages / "package-lock.json");
  ASSERT_FALSE(lock.empty());
  EXPECT_EQ(embedded_package_json(), package_json);
  EXPECT_EQ(embedded_package_lock(), lock);
  EXPECT_EQ(coding_runtime_fingerprint(), to_hex(sha256("24.19.0\n" + package_json + "\n" + lock)));
  EXPECT_THAT(coding_runtime_fingerprint(), ::testing::MatchesRegex("[0-9a-f]{64}"));
}

TEST(CodingRuntimeLayout, PackageFilesPinTheThreeToolsAndLockEveryPackageWithItsDigest) {
  const json::value manifest = json::parse(embedded_package_json());
  EXPECT_EQ(json::serialize(manifest.at("dependencies")),
            R"({"@agentclientprotocol/claude-agent-acp":"0.99.1",)"
            R"("@agentclientprotocol/codex-acp":"2.5.0","@openai/codex":"0.165.0"})");
  EXPECT_TRUE(embedded_package_json().ends_with("}\n"));
  const json::value lock = json::parse(embedded_package_lock());
  EXPECT_EQ(lock.at("lockfileVersion"), 3);
  const json::object& packages = lock.at("packages").as_object();
  EXPECT_EQ(packages.at("").at("dependencies"), manifest.at("dependencies"));
  for (const auto& [key, entry] : packages) {
    if (key.empty())
      continue;
    SCOPED_TRACE(std::string(key));
    EXPECT_THAT(std::string(entry.at("integrity").as_string()), StartsWith("sha512-"));
    EXPECT_THAT(std::string(entry.at("resolved").as_string()), StartsWith("https://"));
  }
  // The host's own build of the Claude Agent SDK holds the executable the runtime runs.
  EXPECT_TRUE(packages.contains("node_modules/@anthropic-ai/claude-agent-sdk-linux-x64"));
}

TEST(CodingRuntimeLayout, CommandsAndScriptsAreFormedFromTheRoot) {
  const TempDir dir;
  const fs::path root = dir / "R";
  const CodingRuntime runtime = coding_runtime_at(root);
  EXPECT_EQ(runtime.root, root);
  EXPECT_EQ(runtime.node, root / "node-v24.19.0-linux-x64/bin/node");
  EXPECT_EQ(node_archive_name(), "node-v24.19.0-linux-x64.tar.xz");
  EXPECT_EQ(adapter_entry_script(runtime, AgentId::kClaudeCode), root / kClaudeAdapter);
  EXPECT_EQ(adapter_entry_script(runtime, AgentId::kCodex), root / kCodexAdapter);
  EXPECT_EQ(runtime_npm_script(runtime),
            root / "node-v24.19.0-linux-x64/lib/node_modules/npm/bin/npm-cli.js");

  // Nothing is on disk: Codex is still formed, Claude Code is not.
  Result<AgentCommand> codex = runtime_agent_command(runtime, AgentId::kCodex);
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (AgentCommand{runtime.node, {(root / kCodexJs).string()}}));
  EXPECT_EQ(runtime_agent_command(runtime, AgentId::kClaudeCode).error().message,
            "Claude Code was not installed completely. Retry preparing coding tools.");

  dir.write("R" / fs::path(kClaudeExe), "");
  Result<AgentCommand> claude = runtime_agent_command(runtime, AgentId::kClaudeCode);
  ASSERT_TRUE(claude) << "the size of the executable is not looked at here";
  EXPECT_EQ(*claude, (AgentCommand{root / kClaudeExe, {}}));
}

struct Damage {
  std::string name;
  std::function<void(const TempDir&, const fs::path&)> apply;
};

TEST(CodingRuntimeLayout, ReadinessNeedsEveryFileAndTheExactMarker) {
  const auto emptied = [](std::string file) {
    return [file](const TempDir&, const fs::path& root) {
      std::ofstream(root / file, std::ios::trunc).flush();
    };
  };
  const auto removed = [](std::string file) {
    return [file](const TempDir&, const fs::path& root) { fs::remove(root / file); };
  };
  const auto marker = [](std::string text) {
    return [text](const TempDir&, const fs::path& root) {
      std::ofstream(root / "ready", std::ios::trunc) << text;
    };
  };
  const std::vector<Damage> cases = {
      {"marker with a line end", marker(coding_runtime_fingerprint() + "\n")},
      {"marker of another build", marker(std::string(64, 'a'))},
      {"marker missing", removed("ready")},
      {"marker not text", marker(std::string(64, '\xff'))},
      {"empty node", emptied(node_path())},
      {"node is a folder",
       [](const TempDir&, const fs::path& root) {
         fs::remove(root / node_path());
         fs::create_directory(root / node_path());
       }},
      {"empty Claude Code adapter", emptied(std::string(kClaudeAdapter))},
      {"Codex adapter missing", removed(std::string(kCodexAdapter))},
      {"empty codex.js", emptied(std::string(kCodexJs))},
      {"empty Claude Code executable", emptied(std::string(kClaudeExe))},
      {"Claude Code executable missing", removed(std::string(kClaudeExe))},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.name);
    const TempDir dir;
    testing::write_ready_runtime(dir / "R");
    ASSERT_TRUE(coding_runtime_ready(coding_runtime_at(dir / "R")));
    damage.apply(dir, dir / "R");
    EXPECT_FALSE(coding_runtime_ready(coding_runtime_at(dir / "R")));
  }
}

TEST(CodingRuntimeLayout, ReadinessFollowsLinks) {
  const TempDir dir;
  testing::write_ready_runtime(dir / "R");
  const fs::path real = dir.write("elsewhere/node", "binary");
  fs::remove(dir / "R" / node_path());
  fs::create_symlink(real, dir / "R" / node_path());
  EXPECT_TRUE(coding_runtime_ready(coding_runtime_at(dir / "R")));
  fs::remove(real);
  EXPECT_FALSE(coding_runtime_ready(coding_runtime_at(dir / "R")));
}

TEST(CodingRuntimeLayout, NodeCommandPutsTheRuntimeFirstOnPath) {
  const TempDir dir;
  const CodingRuntime runtime = coding_runtime_at(dir / "R");
  const std::string node_dir = runtime.node.parent_path().string();
  struct Case {
    std::optional<std::string> inherited;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin:/usr/bin", node_dir + ":/usr/local/bin:/usr/bin"},
      {std::nullopt, node_dir},
      {"", node_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inherited.value_or("(unset)"));
    testing::EnvOverride env;
    if (c.inherited)
      env.set("PATH", *c.inherited);
    else
      env.unset("PATH");
    Result<platform::Command> command = runtime_node_command(runtime);
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(command->program, runtime.node.string());
    EXPECT_EQ(command->working_dir, runtime.root);
    EXPECT_TRUE(command->inherit_env);
    ASSERT_EQ(command->env.size(), 1u);
    EXPECT_EQ(command->env.at("PATH"), c.expected);
  }

  Result<platform::Command> colon = runtime_node_command(coding_runtime_at(dir / "a:b"));
  ASSERT_FALSE(colon);
  EXPECT_THAT(colon.error().message, StartsWith("Cannot prepare the coding runtime: "));
  EXPECT_EQ(runtime_node_command(CodingRuntime{.node = "node", .root = "R"}).error().message,
            "The private runtime has no executable directory.");
}

// The runtime's node, run for real, is the one found first, even when the inherited PATH has
// another node.
TEST(CodingRuntimeLayout, NodeCommandRunsTheRuntimesNodeBeforeAnotherOnPath) {
  const TempDir dir;
  const fs::path journal = dir / "journal";
  const testing::NodeArchive archive = testing::make_node_archive(dir, {}, journal);
  dir.write("R/" + node_archive_name(), archive.bytes);
  async::Runtime async_runtime;
  platform::Command untar{
      .program = "tar",
      .args = {"-xf", (dir / "R" / node_archive_name()).string(), "-C", (dir / "R").string()}};
  ASSERT_TRUE(async::run(async_runtime, run_runtime_step(std::move(untar), "unpack")));
  const fs::path other = dir.write("other/node", "#!/bin/sh\nexit 7\n");
  fs::permissions(other, fs::perms::owner_all);
  testing::EnvOverride env;
  env.set("PATH", (dir / "other").string() + ":/usr/bin:/bin");

  Result<platform::Command> command = runtime_node_command(coding_runtime_at(dir / "R"));
  ASSERT_TRUE(command);
  command->program = "node";
  command->args = {"-e", "require('fs').writeFileSync('seen', process.env.PATH)"};
  ASSERT_TRUE(async::run(async_runtime, run_runtime_step(std::move(*command), "run node")));
  EXPECT_THAT(testing::read_file(dir / "R/seen"),
              StartsWith(coding_runtime_at(dir / "R").node.parent_path().string() + ":"));
}

// -- Look-up through the application ------------------------------------------------------

class AssembledApp : public ::testing::Test {
 protected:
  void assemble() {
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    runtime_ = std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2});
    auto app =
        shell::assemble(std::make_unique<framework::headless::HeadlessBackend>(),
                        shell::AssembleOptions{
                            .runtime = runtime_,
                            .credentials = std::make_shared<platform::MemoryCredentialStore>(),
                        });
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(*app);
  }
  void TearDown() override {
    if (app_)
      app::release_application(app_, runtime_);
  }
  fs::path runtime_folder() const {
    return home_ / "data/com.brisca.tellune/coding-runtime" / coding_runtime_fingerprint();
  }

  TempDir home_;
  testing::EnvOverride env_;
  std::shared_ptr<async::Runtime> runtime_;
  std::optional<framework::App> app_;
};

TEST_F(AssembledApp, FindLooksOnlyAtTheReadyRuntimeOfTheCurrentFingerprint) {
  assemble();
  Result<std::optional<CodingRuntime>> none = find_coding_runtime(*app_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A runtime of an earlier build, ready by its own marker, is not looked at.
  const fs::path base = runtime_folder().parent_path();
  testing::write_ready_runtime(base / std::string(64, '0'));
  EXPECT_FALSE(*find_coding_runtime(*app_));

  testing::write_ready_runtime(runtime_folder());
  Result<std::optional<CodingRuntime>> found = find_coding_runtime(*app_);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, coding_runtime_at(runtime_folder()));
}

TEST_F(AssembledApp, EnsureInstallsFromTheBuildsSourceUnderTheDataFolderThenReturnsAtOnce) {
  const testing::NodeArchive archive = testing::make_node_archive(home_, {}, home_ / "journal");
  testing::NodeDistribution site({.body = archive.bytes});
  env_.set("TELLUNE_TEST_NODE_DIST_URL", site.site());
  env_.set("TELLUNE_TEST_NODE_ARCHIVE_SHA256", archive.sha256);
  assemble();

  Result<CodingRuntime> installed = async::run(*runtime_, ensure_coding_runtime(*app_));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, coding_runtime_at(runtime_folder()));
  EXPECT_EQ(*find_coding_runtime(*app_), *installed);
  EXPECT_EQ(testing::read_file(runtime_folder() / "npmrc"),
            "registry=https://registry.npmjs.org/\n");

  Result<CodingRuntime> again = async::run(*runtime_, ensure_coding_runtime(*app_));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *installed);
  EXPECT_THAT(site.targets(), ElementsAre("/dist/v24.19.0/node-v24.19.0-linux-x64.tar.xz"));
}

TEST(CodingRuntimeProcesses, TwoProcessesInstallingAtOnceBothGetTheOneRuntime) {
  const TempDir home;
  const testing::NodeArchive archive = testing::make_node_archive(home, {}, home / "journal");
  const testing::NodeDistribution site({.body = archive.bytes});
  testing::EnvOverride env;
  env.set("TELLUNE_TEST_NODE_DIST_URL", site.site());
  env.set("TELLUNE_TEST_NODE_ARCHIVE_SHA256", archive.sha256);

  const std::vector<std::string> ensure = {"coding-runtime", "ensure"};
  testing::DevToolRun second;
  std::thread other([&] { second = testing::run_dev_tool(ensure, home.path()); });
  const testing::DevToolRun first = testing::run_dev_tool(ensure, home.path());
  other.join();

  std::vector<fs::path> roots;
  for (const testing::DevToolRun* run :
       {&first, static_cast<const testing::DevToolRun*>(&second)}) {
    ASSERT_FALSE(run->lines.empty()) << run->err;
    ASSERT_EQ(run->code, 0) << run->lines.back() << run->err;
    const json::value printed = json::parse(run->lines.back());
    roots.emplace_back(std::string(printed.at("runtime").at("root").as_string()));
  }
  EXPECT_EQ(roots[0], roots[1]);
  EXPECT_EQ(roots[0].filename(), coding_runtime_fingerprint());
  EXPECT_TRUE(coding_runtime_ready(coding_runtime_at(roots[0])));
  EXPECT_EQ(names_in(roots[0].parent_path()), std::set<std::string>{coding_runtime_fingerprint()});
  EXPECT_EQ(site.targets().size(), 1u) << "the second waited for the first and found it ready";
}

TEST(CodingRuntimeSource, DefaultsToTheDigestsTheDistributionPublishes) {
  EXPECT_EQ(published_node_archive_sha256("node-v24.19.0-linux-x64.tar.xz"),
            "14b342e71204f811bde6153be8e04b62aef63c236fef92b55f9c83154b409647");
  EXPECT_EQ(published_node_archive_sha256("node-v24.19.0-win-x64.zip"),
            "57f71ab3652e797d84acddc79c81cc9ff1c6ddb2a1974cdb83f00fee9bff4c73");
  EXPECT_EQ(published_node_archive_sha256("node-v24.18.0-linux-x64.tar.xz"), std::nullopt);

  // The archive this build asks for is pinned to its published digest.
  testing::EnvOverride env;
  env.unset("TELLUNE_TEST_NODE_DIST_URL");
  env.unset("TELLUNE_TEST_NODE_ARCHIVE_SHA256");
  const RuntimeSource source = build_runtime_source();
  EXPECT_EQ(source.archive_url, "https://nodejs.org/dist/v24.19.0/" + node_archive_name());
  EXPECT_EQ(std::optional<std::string_view>(source.archive_sha256),
            published_node_archive_sha256(node_archive_name()));
}

// -- The step runner ----------------------------------------------------------------------

platform::Command shell_command(std::string script) {
  return platform::Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

TEST(RuntimeStep, OutcomesGiveTheStepsMessages) {
  struct Case {
    std::string name;
    platform::Command command;
    std::optional<std::string> error;
  };
  std::vector<Case> cases;
  cases.push_back({"success after a flood of error output",
                   shell_command("head -c 1048576 /dev/zero >&2; exit 0"), std::nullopt});
  cases.push_back({"exit 1", shell_command("echo 'fatal: network' >&2; exit 1"),
                   "Could not unpack coding tools. Check your connection and try again."});
  cases.push_back({"killed by a signal", shell_command("kill -9 $$"),
                   "Could not unpack coding tools. Check your connection and try again."});
  cases.push_back({"no such program", platform::Command{.program = "/nonexistent/tar"},
                   "Cannot unpack coding tools: The command could not start: No such file or "
                   "directory"});
  async::Runtime runtime;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> done =
        async::run(runtime, run_runtime_step(std::move(c.command), "unpack coding tools"));
    if (c.error)
      EXPECT_EQ(done.error().message, *c.error);
    else
      EXPECT_TRUE(done) << done.error().message;
  }
}

TEST(RuntimeStep, AFailedStepLeavesTheToolsLastErrorLinesInTheLog) {
  struct Case {
    std::string name;
    std::string script;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"npm's own error", "printf 'npm ERR! code E404\\nnpm ERR! 404 Not Found\\n' >&2; exit 1",
       "Could not install coding tools: it exited with code 1; its last error output: npm ERR! "
       "code E404 | npm ERR! 404 Not Found\n"},
      {"silent", "exit 3",
       "Could not install coding tools: it exited with code 3; its last error output: (none)\n"},
      // Only the end of a long output is kept, and the cut line is left out.
      {"a flood, then the cause",
       "head -c 100000 /dev/zero | tr '\\0' x >&2; printf '\\ntar: Unexpected EOF\\n' >&2; exit 2",
       "Could not install coding tools: it exited with code 2; its last error output: tar: "
       "Unexpected EOF\n"},
  };
  async::Runtime runtime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    Result<void> done =
        async::run(runtime, run_runtime_step(shell_command(c.script), "install coding tools"));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "Could not install coding tools. Check your connection and try again.");
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(RuntimeStep, AChildPastItsLimitIsEndedWithEveryProcessItStarted) {
  const TempDir dir;
  async::Runtime runtime;
  const fs::path pid_file = dir / "grandchild.pid";
  // The grandchild has a session of its own.
  platform::Command command = shell_command("setsid sleep 60 >/dev/null 2>&1 & echo $! > '" +
                                            pid_file.string() + "'; wait");
  Result<void> done = async::run(
      runtime,
      run_runtime_step(std::move(command), "install coding tools", std::chrono::milliseconds(300)));
  EXPECT_EQ(done.error().message, "Timed out while trying to install coding tools. Try again.");
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(
      testing::wait_until([&] { return ::kill(grandchild, 0) != 0; }, std::chrono::seconds(5)));
}

// -- Installation ---------------------------------------------------------------------------

class Installation : public ::testing::Test {
 protected:
  fs::path base() const { return dir_ / "data/coding-runtime"; }
  fs::path final_folder() const { return base() / coding_runtime_fingerprint(); }
  fs::path journal() const { return dir_ / "journal"; }

  Result<CodingRuntime> install(const RuntimeSource& source) {
    CodingRuntimeInstaller installer(source);
    return async::run(runtime_, installer.install(runtime_, base()));
  }

  // What is in the base folder, with the random part of work folders' names dropped.
  std::multiset<std::string> base_kinds() const {
    std::multiset<std::string> kinds;
    for (const std::string& name : names_in(base()))
      kinds.insert(name.starts_with("pending-")           ? "pending-"
                   : name.starts_with("incomplete-")      ? "incomplete-"
                   : name == coding_runtime_fingerprint() ? "runtime"
                                                          : name);
    return kinds;
  }

  TempDir dir_;
  async::Runtime runtime_;
};

TEST_F(Installation, BuildsTheRuntimeFromTheArchiveAndThePackageFiles) {
  const testing::NodeArchive archive = testing::make_node_archive(dir_, {}, journal());
  const testing::NodeDistribution site({.body = archive.bytes});
  const RuntimeSource source = site.source(archive.sha256);

  Result<CodingRuntime> installed = install(source);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, coding_runtime_at(final_folder()));
  EXPECT_TRUE(coding_runtime_ready(*installed));
  EXPECT_EQ(base_kinds(), std::multiset<std::string>{"runtime"});
  EXPECT_EQ(names_in(final_folder()),
            (std::set<std::string>{node_folder_name(), "node_modules", "npm-cache", "package.json",
                                   "package-lock.json", "npmrc", "ready"}));
  EXPECT_EQ(testing::read_file(final_folder() / "ready"), coding_runtime_fingerprint());
  EXPECT_EQ(testing::read_file(final_folder() / "package.json"), embedded_package_json());
  EXPECT_EQ(testing::read_file(final_folder() / "package-lock.json"), embedded_package_lock());
  EXPECT_EQ(testing::read_file(final_folder() / "npmrc"), "registry=" + source.registry + "\n");
  EXPECT_THAT(site.targets(), ElementsAre("/dist/v24.19.0/" + node_archive_name()));

  // npm ran once in the work folder with its settings inside it; each tool ran with --version.
  const std::vector<std::string> lines = testing::journal_lines(journal());
  ASSERT_EQ(lines.size(), 2u);
  const json::value npm = json::parse(lines[0]);
  const fs::path work = std::string(npm.at("cwd").as_string());
  EXPECT_EQ(work.parent_path(), base());
  EXPECT_THAT(work.filename().string(),
              ::testing::MatchesRegex("pending-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]"
                                      "[0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(json::serialize(npm.at("argv")),
            json::serialize(json::array{runtime_npm_script(coding_runtime_at(work)).string(), "ci",
                                        "--ignore-scripts", "--include=optional", "--no-audit",
                                        "--no-fund"}));
  const json::object& env = npm.at("env").as_object();
  EXPECT_EQ(env.at("NPM_CONFIG_USERCONFIG").as_string(), (work / "npmrc").string());
  EXPECT_EQ(env.at("NPM_CONFIG_CACHE").as_string(), (work / "npm-cache").string());
  EXPECT_EQ(env.at("NPM_CONFIG_REGISTRY").as_string(), source.registry);
  EXPECT_THAT(std::string(env.at("PATH").as_string()),
              StartsWith(coding_runtime_at(work).node.parent_path().string() + ":"));
  EXPECT_EQ(lines[1], R"({"tool":"claude","argv":["--version"]})");

  // Ready now: the next call neither downloads nor runs npm.
  Result<CodingRuntime> again = install(source);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *installed);
  EXPECT_EQ(site.targets().size(), 1u);
  EXPECT_EQ(testing::journal_lines(journal()).size(), 2u);
}

TEST_F(Installation, TwoCallersAtOnceShareOneDownloadAndOneNpmRun) {
  const testing::NodeArchive archive = testing::make_node_archive(dir_, {}, journal());
  const testing::NodeDistribution site({.body = archive.bytes});
  CodingRuntimeInstaller installer(site.source(archive.sha256));
  auto first = boost::asio::co_spawn(runtime_.executor(), installer.install(runtime_, base()),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.executor(), installer.install(runtime_, base()),
                                      boost::asio::use_future);
  Result<CodingRuntime> a = first.get();
  Result<CodingRuntime> b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(site.targets().size(), 1u);
  EXPECT_EQ(testing::journal_lines(journal()).size(), 2u) << "one npm run, one claude run";
  EXPECT_EQ(base_kinds(), std::multiset<std::string>{"runtime"});
}

struct FailureCase {
  std::string name;
  testing::FakeNpm npm;
  // Builds the site's answer from the archive.
  std::function<testing::DistributionAnswer(const testing::NodeArchive&)> answer;
  // The digest pinned, from the archive's own.
  std::function<std::string(const std::string&)> digest;
  std::function<void(const std::string&)> check_error;
  // Requests the site saw.
  std::size_t requests = 1;
};

auto is(std::string text) {
  return [text](const std::string& error) { EXPECT_EQ(error, text); };
}
std::string own(const std::string& digest) {
  return digest;
}
std::string upper(std::string digest) {
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  return digest;
}
auto fixed(std::string digest) {
  return [digest](const std::string&) { return digest; };
}
auto serve_archive() {
  return [](const testing::NodeArchive& a) { return testing::DistributionAnswer{.body = a.bytes}; };
}

TEST_F(Installation, AFailedBuildLeavesNoWorkFolderAndNoRuntime) {
  const std::string integrity =
      "The coding runtime failed its integrity check. Try downloading again.";
  const std::vector<FailureCase> cases = {
      {"digest mismatch", {}, serve_archive(), fixed(std::string(64, '0')), is(integrity)},
      {"digest in upper case", {}, serve_archive(), upper, is(integrity)},
      {"one byte of the archive flipped",
       {},
       [](const testing::NodeArchive& a) {
         std::string bytes = a.bytes;
         bytes[bytes.size() / 2] ^= 0x01;
         return testing::DistributionAnswer{.body = std::move(bytes)};
       },
       own,
       is(integrity)},
      {"404",
       {},
       [](const testing::NodeArchive&) {
         return testing::DistributionAnswer{.status = 404, .body = "no such release"};
       },
       own,
       is("Cannot download coding tools: the server answered with status 404.")},
      {"503",
       {},
       [](const testing::NodeArchive&) { return testing::DistributionAnswer{.status = 503}; },
       own,
       is("Cannot download coding tools: the server answered with status 503.")},
      // The redirect's own body is what gets hashed: it never matches.
      {"redirect not followed",
       {},
       [](const testing::NodeArchive& a) {
         return testing::DistributionAnswer{
             .status = 302,
             .header_lines = "Location: /dist/v24.19.0/" + node_archive_name() + "\r\n",
             .body = a.bytes.substr(0, 100)};
       },
       own,
       is(integrity)},
      {"the body cut off part of the way",
       {},
       [](const testing::NodeArchive&) {
         return testing::DistributionAnswer{.generated_bytes = 1u << 20, .cut_after = 1000};
       },
       own,
       is("Cannot download coding tools: the connection ended before the whole archive "
          "arrived.")},
      {"not an archive",
       {},
       [](const testing::NodeArchive&) {
         return testing::DistributionAnswer{.body = "this is not a tar file"};
       },
       fixed(to_hex(sha256("this is not a tar file"))),
       is("Could not unpack coding tools. Check your connection and try again.")},
      {"npm fails",
       {.exit_code = 1},
       serve_archive(),
       own,
       is("Could not install coding tools. Check your connection and try again.")},
      {"Claude Code adapter missing",
       {.claude_adapter = false},
       serve_archive(),
       own,
       is("A coding adapter was missing after installation.")},
      {"Codex adapter missing",
       {.codex_adapter = false},
       serve_archive(),
       own,
       is("A coding adapter was missing after installation.")},
      {"Claude Code executable missing",
       {.claude_executable = false},
       serve_archive(),
       own,
       is("Claude Code was not installed completely. Retry preparing coding tools.")},
      {"Claude Code does not start",
       {.claude_version_exit = 1},
       serve_archive(),
       own,
       is("Could not verify coding tools. Check your connection and try again.")},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const testing::NodeArchive archive = testing::make_node_archive(dir, c.npm, dir / "journal");
    const testing::NodeDistribution site(c.answer(archive));
    Result<CodingRuntime> installed = install(site.source(c.digest(archive.sha256)));
    ASSERT_FALSE(installed);
    c.check_error(installed.error().message);
    EXPECT_EQ(site.targets().size(), c.requests);
    EXPECT_EQ(base_kinds(), std::multiset<std::string>{}) << "work folder removed";
    fs::remove_all(base());
  }
}

TEST_F(Installation, AfterAFailedAndAnAbandonedInstallationTheNextOneLeavesOnlyItsRuntime) {
  const testing::NodeArchive archive = testing::make_node_archive(dir_, {}, journal());

  std::string flipped = archive.bytes;
  flipped[flipped.size() / 2] ^= 0x01;
  const testing::NodeDistribution damaged({.body = flipped});
  ASSERT_FALSE(install(damaged.source(archive.sha256)));
  EXPECT_EQ(base_kinds(), std::multiset<std::string>{});

  // Abandoned in the middle of its download: the work folder stays, as a left-behind one does,
  // but nothing stands under the runtime's name.
  const testing::NodeDistribution stalled(
      {.body = {}, .generated_bytes = 1u << 30, .endless = true});
  CodingRuntimeInstaller abandoned(stalled.source(archive.sha256));
  boost::asio::cancellation_signal cancel;
  auto pending = boost::asio::co_spawn(
      runtime_.executor(), abandoned.install(runtime_, base()),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  ASSERT_TRUE(
      testing::wait_until([&] { return !stalled.targets().empty(); }, std::chrono::seconds(60)));
  boost::asio::post(runtime_.executor(),
                    [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_ANY_THROW(pending.get());
  EXPECT_EQ(base_kinds(), std::multiset<std::string>{"pending-"});

  // And a runtime that an earlier installation moved aside.
  dir_.write("data/coding-runtime/incomplete-00000000-0000-4000-8000-000000000000/index.js", "");

  const testing::NodeDistribution site({.body = archive.bytes});
  Result<CodingRuntime> installed = install(site.source(archive.sha256));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(coding_runtime_ready(*installed));
  EXPECT_EQ(base_kinds(), std::multiset<std::string>{"runtime"}) << "the work folders swept";
}

// A digest-checked archive is still the packager's: what it holds must reach nothing outside
// its own folder, and none of the installation's own files.
TEST_F(Installation, WhatTheArchiveHoldsReachesNothingOutsideItsFolder) {
  const std::string refused =
      "Could not unpack coding tools: the archive holds something other than folders, files and "
      "links that stay inside it.";
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    // Given the tree the archive is made from and a folder outside everything.
    std::function<void(const fs::path& tree, const fs::path& outside)> shape;
    std::optional<std::string> error;
  };
  const auto node_folder = [](const fs::path& tree) { return tree / node_folder_name(); };
  std::vector<Case> cases = {
      {"an npmrc link to a file outside",
       [](const fs::path& tree, const fs::path& outside) {
         fs::create_symlink(outside / "victim", tree / "npmrc");
       },
       refused},
      {"a ready link to a name outside",
       [](const fs::path& tree, const fs::path& outside) {
         fs::create_symlink(outside / "planted", tree / "ready");
       },
       refused},
      // Inside the archive, so not refused: still nothing is written through them.
      {"links named like the installation's files, into the Node.js folder",
       [&](const fs::path& tree, const fs::path&) {
         std::ofstream(node_folder(tree) / "lib/target") << "packaged";
         for (const char* own : {"npmrc", "ready", "package.json", "package-lock.json"})
           fs::create_symlink(node_folder_name() + "/lib/target", tree / own);
       },
       std::nullopt},
      {"a link out of the Node.js folder to a file beside it",
       [&](const fs::path& tree, const fs::path&) {
         std::ofstream(tree / "npmrc") << "beside";
         fs::create_symlink("../../npmrc", node_folder(tree) / "lib/beside");
       },
       refused},
      {"links that stay inside, as the real layout has",
       [&](const fs::path& tree, const fs::path&) {
         fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js",
                            node_folder(tree) / "bin/npm");
       },
       std::nullopt},
      {"a link to the root",
       [&](const fs::path& tree, const fs::path&) {
         fs::create_symlink("/", node_folder(tree) / "lib/escape");
       },
       refused},
      {"a link up and out",
       [&](const fs::path& tree, const fs::path&) {
         fs::create_symlink("../../..", node_folder(tree) / "bin/up");
       },
       refused},
      {"a dangling link",
       [&](const fs::path& tree, const fs::path&) {
         fs::create_symlink("missing", node_folder(tree) / "bin/gone");
       },
       refused},
      {"a named pipe",
       [&](const fs::path& tree, const fs::path&) {
         ASSERT_EQ(::mkfifo((node_folder(tree) / "bin/pipe").c_str(), 0644), 0);
       },
       refused},
      {"the Node.js folder a link to one inside",
       [&](const fs::path& tree, const fs::path&) {
         fs::rename(node_folder(tree), tree / "real");
         fs::create_symlink("real", node_folder(tree));
       },
       "Could not unpack coding tools: the archive holds no " + node_folder_name() + " folder."},
  };
  // Only the superuser makes device nodes and gives files away, as only it unpacks them so.
  if (root) {
    cases.push_back({"a device node",
                     [&](const fs::path& tree, const fs::path&) {
                       ASSERT_EQ(::mknod((node_folder(tree) / "bin/null").c_str(), S_IFCHR | 0666,
                                         ::makedev(1, 3)),
                                 0);
                     },
                     refused});
  }
  cases.push_back({"a set-uid, set-gid file of another owner",
                   [&, root](const fs::path& tree, const fs::path&) {
                     const fs::path tool = node_folder(tree) / "bin/tool";
                     std::ofstream(tool) << "#!/bin/sh\n";
                     if (root) {
                       ASSERT_EQ(::chown(tool.c_str(), 4321, 4321), 0);
                     }
                     ASSERT_EQ(::chmod(tool.c_str(), 06755), 0);
                   },
                   std::nullopt});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path outside = dir / "outside";
    dir.write("outside/victim", "untouched");
    const testing::NodeArchive archive = testing::make_node_archive(
        dir, {}, dir / "journal", [&](const fs::path& tree) { c.shape(tree, outside); });
    const testing::NodeDistribution site({.body = archive.bytes});
    Result<CodingRuntime> installed = install(site.source(archive.sha256));

    EXPECT_EQ(testing::read_file(outside / "victim"), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "planted")));
    if (c.error) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message, *c.error);
      EXPECT_EQ(base_kinds(), std::multiset<std::string>{});
    } else {
      ASSERT_TRUE(installed) << installed.error().message;
      EXPECT_TRUE(coding_runtime_ready(*installed));
      EXPECT_EQ(base_kinds(), std::multiset<std::string>{"runtime"});
      for (const char* own : {"npmrc", "ready", "package.json", "package-lock.json"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(final_folder() / own))) << own;
      EXPECT_EQ(testing::read_file(final_folder() / "package.json"), embedded_package_json());
      EXPECT_EQ(names_in(final_folder()),
                (std::set<std::string>{node_folder_name(), "node_modules", "npm-cache",
                                       "package.json", "package-lock.json", "npmrc", "ready"}));
      const fs::path target = final_folder() / node_folder_name() / "lib/target";
      if (fs::exists(target)) {
        EXPECT_EQ(testing::read_file(target), "packaged");
      }
      const fs::path tool = final_folder() / node_folder_name() / "bin/tool";
      struct stat info {};
      if (::lstat(tool.c_str(), &info) == 0) {
        EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
        EXPECT_EQ(info.st_uid, ::geteuid());
      }
    }
    fs::remove_all(base());
  }
}

// A small file system of its own, mounted for the test's life; needs the superuser.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_)
      ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(Installation, AFullDiskWhileUnpackingSaysThereIsNoRoom) {
  const SmallFileSystem small(dir_ / "small");
  if (!small.mounted())
    GTEST_SKIP() << "mounting a file system needs the superuser";
  // Far more once unpacked than the file system holds, and little as an archive.
  const testing::NodeArchive archive =
      testing::make_node_archive(dir_, {}, journal(), [](const fs::path& tree) {
        std::ofstream(tree / node_folder_name() / "lib/padding") << std::string(8u << 20, '\0');
      });
  ASSERT_LT(archive.bytes.size(), 256u << 10);
  const testing::NodeDistribution site({.body = archive.bytes});
  CodingRuntimeInstaller installer(site.source(archive.sha256));
  const fs::path base = dir_ / "small/coding-runtime";
  Result<CodingRuntime> installed = async::run(runtime_, installer.install(runtime_, base));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "Could not unpack coding tools: there is no room left on this computer.");
  EXPECT_TRUE(names_in(base).empty());
}

TEST_F(Installation, AnUnreachableSiteFailsTheDownload) {
  RuntimeSource source{.archive_url = testing::closed_loopback_url() + "node.tar.xz",
                       .archive_sha256 = std::string(64, '0'),
                       .registry = "http://127.0.0.1:1/"};
  Result<CodingRuntime> installed = install(source);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, StartsWith("Cannot download coding tools: "));
  EXPECT_EQ(base_kinds(), std::multiset<std::string>{});
}

TEST_F(Installation, WithoutTarOnPathTheUnpackCannotStart) {
  const testing::NodeArchive archive = testing::make_node_archive(dir_, {}, journal());
  const testing::NodeDistribution site({.body = archive.bytes});
  testing::EnvOverride env;
  env.set("PATH", (dir_ / "empty-bin").string());
  fs::create_directories(dir_ / "empty-bin");
  Result<CodingRuntime> installed = install(site.source(archive.sha256));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "Cannot unpack coding tools: The command could not start: No such file or directory");
  EXPECT_EQ(base_kinds(), std::multiset<std::string>{});
}

// Peak resident memory of this process, in bytes.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(Installation, TheDownloadIsCappedAt256MiBWithoutHoldingItInMemory) {
  struct Case {
    std::string name;
    testing::DistributionAnswer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exactly the cap passes the size test",
       {.generated_bytes = 268'435'456},
       "The coding runtime failed its integrity check. Try downloading again."},
      {"one byte more",
       {.generated_bytes = 268'435'457},
       "The coding runtime download exceeded its size limit."},
      {"an endless answer",
       {.endless = true},
       "The coding runtime download exceeded its size limit."},
  };
  const std::uint64_t peak_before = peak_resident_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::NodeDistribution site(c.answer);
    Result<CodingRuntime> installed = install(site.source(std::string(64, '0')));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, c.error);
    EXPECT_EQ(base_kinds(), std::multiset<std::string>{});
  }
  EXPECT_LT(peak_resident_bytes() - peak_before, std::uint64_t{64} << 20);
}

TEST_F(Installation, ARuntimeThatIsNotReadyIsMovedAsideAndInstalledAgain) {
  const testing::NodeArchive archive = testing::make_node_archive(dir_, {}, journal());
  const testing::NodeDistribution site({.body = archive.bytes});
  ASSERT_TRUE(install(site.source(archive.sha256)));
  std::ofstream(final_folder() / "ready", std::ios::app) << "\n";
  ASSERT_FALSE(coding_runtime_ready(coding_runtime_at(final_folder())));

  Result<CodingRuntime> repaired = install(site.source(archive.sha256));
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_TRUE(coding_runtime_ready(*repaired));
  EXPECT_EQ(site.targets().size(), 2u);
  EXPECT_EQ(base_kinds(), (std::multiset<std::string>{"incomplete-", "runtime"}));
  for (const std::string& name : names_in(base())) {
    if (name.starts_with("incomplete-")) {
      EXPECT_EQ(testing::read_file(base() / name / "ready"), coding_runtime_fingerprint() + "\n");
    }
  }
}

TEST_F(Installation, RefusalsBeforeAnyDownloadLeaveNoWorkFolder) {
  const testing::NodeArchive archive = testing::make_node_archive(dir_, {}, journal());
  const testing::NodeDistribution site({.body = archive.bytes});

  Result<CodingRuntime> short_of_room =
      install(site.source(archive.sha256, std::uint64_t{1} << 60));
  ASSERT_FALSE(short_of_room);
  EXPECT_EQ(short_of_room.error().message,
            "Tellune needs at least 1073741824 GB of free storage for local setup. Free up "
            "resources or connect to a company server, then retry.");
  EXPECT_EQ(base_kinds(), std::multiset<std::string>{}) << "the base folder exists, empty";

  // The data folder is a file: the base folder cannot be made.
  fs::remove_all(dir_ / "data");
  dir_.write("data", "not a folder");
  Result<CodingRuntime> no_base = install(site.source(archive.sha256));
  ASSERT_FALSE(no_base);
  EXPECT_THAT(no_base.error().message, StartsWith("Cannot create " + base().string()));
  EXPECT_TRUE(site.targets().empty());
}

}  // namespace
}  // namespace tellune::agents
