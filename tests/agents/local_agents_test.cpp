// Finding the agent tools, their brief hidden runs and statuses, and preparing, signing in and
// signing out, with fake tools (shell scripts) on PATH and in a ready private runtime.

#include "src/agents/local_agents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>

#include "base/json/codec.hpp"
#include "tests/support/agent_tools.hpp"
#include "tests/support/escapes.hpp"
#include "tests/support/fake_coding_runtime.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::agents {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::AgentToolsApp;
using ::testing::ElementsAre;
using testing::fake_tool;
using ::testing::IsEmpty;
using testing::lines_of;
using testing::write_executable;

// Long enough for a shell to start under any load, short enough to wait out.
constexpr AgentToolLimits kShortRuns{.hidden_run = 3s, .sign_in = 3s};

// The pid each journal line starts with.
std::vector<int> journal_pids(const fs::path& journal) {
  std::vector<int> pids;
  for (const std::string& line : lines_of(journal))
    pids.push_back(std::stoi(line.substr(0, line.find('|'))));
  return pids;
}

// Each journal line without its pid: "{working folder}|{arguments}".
std::vector<std::string> journal_runs(const fs::path& journal) {
  std::vector<std::string> runs;
  for (const std::string& line : lines_of(journal))
    runs.push_back(line.substr(line.find('|') + 1));
  return runs;
}

std::string text_of(const Result<std::vector<AgentStatus>>& statuses) {
  return statuses ? json::serialize(tellune::json::to_value(*statuses))
                  : "error: " + statuses.error().message;
}

// -- The search rules -----------------------------------------------------------------------

TEST(AgentToolSearch, FoldersArePathThenTheHomeToolFoldersThenThePosixOnes) {
  struct Case {
    std::string name;
    std::optional<std::string> home;
    SearchHost host;
    std::vector<fs::path> folders;
  };
  const std::vector<std::string> path = {"/p1", "/p2"};
  const std::vector<Case> cases = {
      {"posix with a home",
       "/h",
       SearchHost::kPosix,
       {"/p1", "/p2", "/h/.local/bin", "/h/.claude/local", "/h/.npm-global/bin", "/h/.bun/bin",
        "/h/.volta/bin", "/h/.cargo/bin", "/opt/homebrew/bin", "/usr/local/bin"}},
      {"windows leaves out the drive-root folders",
       "/h",
       SearchHost::kWindows,
       {"/p1", "/p2", "/h/.local/bin", "/h/.claude/local", "/h/.npm-global/bin", "/h/.bun/bin",
        "/h/.volta/bin", "/h/.cargo/bin"}},
      {"no home", std::nullopt, SearchHost::kPosix, {"/p1", "/p2"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tool_search_folders(path, c.home, c.host), c.folders) << c.name;
}

TEST(AgentToolSearch, ThisHostsPathKeepsItsAbsoluteEntriesInOrder) {
  EXPECT_THAT(this_host_path_entries("/a::rel:/b/:./c:/a"), ElementsAre("/a", "/b/", "/a"));
  EXPECT_THAT(this_host_path_entries(""), IsEmpty());
}

TEST(AgentToolSearch, WindowsTriesTheExtensionsAsSpelledAndPosixTheCommandAlone) {
  EXPECT_THAT(tool_file_names("claude", std::nullopt, SearchHost::kWindows),
              ElementsAre("claude", "claude.COM", "claude.EXE", "claude.BAT", "claude.CMD"));
  EXPECT_THAT(tool_file_names("codex", ".exe;.Ps1", SearchHost::kWindows),
              ElementsAre("codex", "codex.exe", "codex.Ps1"));
  EXPECT_THAT(tool_file_names("claude", ".EXE", SearchHost::kPosix), ElementsAre("claude"));
}

TEST(AgentToolSearch, TheFirstFileFolderByFolderWinsAndFoldersNeverCount) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"an extension of the default list", {"a/claude.CMD"}, {}, "a/claude.CMD"},
      {"a folder with a tool's name", {}, {"a/claude.EXE"}, std::nullopt},
      {"the bare name before an extension", {"a/claude.EXE", "a/claude"}, {}, "a/claude"},
      {"an earlier folder before a later one", {"c/claude", "b/claude"}, {}, "b/claude"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    for (const std::string& file : c.files)
      dir.write(file, "tool");
    for (const std::string& folder : c.folders)
      fs::create_directories(dir / folder);
    const auto is_file = [](const fs::path& path) { return fs::is_regular_file(path); };
    const std::optional<fs::path> found = first_tool_candidate(
        {dir / "a", dir / "b", dir / "c"},
        tool_file_names("claude", std::nullopt, SearchHost::kWindows), is_file);
    EXPECT_EQ(found, c.found ? std::optional(dir / *c.found) : std::nullopt) << c.name;
  }
}

// -- Reading the runs -----------------------------------------------------------------------

TEST(AgentToolOutput, TheVersionIsTheFirstNonEmptyLineTrimmedTo80Characters) {
  const std::string long_line(100, 'v');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\n   \n  2.1.0 (Claude Code)  \r\nnext\n", "2.1.0 (Claude Code)"},
      {long_line, std::string(80, 'v')},
      {std::string(79, 'v') + "\u00e9\u00e9", std::string(79, 'v') + "\u00e9"},
      {" \r\n\t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, version] : cases)
    EXPECT_EQ(version_line(output), version) << output;
}

TEST(AgentToolOutput, SignInStatesAreReadPerTool) {
  struct Case {
    AgentId id;
    std::string output;
    std::optional<bool> signed_in;
  };
  const std::vector<Case> cases = {
      {AgentId::kClaudeCode, R"({"loggedIn":true,"authMethod":"x"})", true},
      {AgentId::kClaudeCode, " {\"loggedIn\":false}\n", false},
      {AgentId::kClaudeCode, R"({"loggedIn":"true"})", std::nullopt},
      {AgentId::kClaudeCode, R"({"loggedIn":false,"loggedIn":true})", std::nullopt},
      {AgentId::kClaudeCode, std::string(40, '[') + std::string(40, ']'), std::nullopt},
      {AgentId::kClaudeCode, R"({"loggedIn":true}warning: old config)", std::nullopt},
      {AgentId::kClaudeCode, "[true]", std::nullopt},
      {AgentId::kClaudeCode, "Logged in", std::nullopt},
      {AgentId::kCodex, "You are NOT Logged In.", false},
      {AgentId::kCodex, "Logged in using ChatGPT", true},
      {AgentId::kCodex, "error: no config", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_sign_in_status(c.id, c.output), c.signed_in) << c.output;
}

// -- Finding a tool on this computer --------------------------------------------------------

TEST(AgentToolDiscovery, ThePersonsToolIsFoundOnPathOrUnderTheHomeFolder) {
  struct Case {
    std::string name;
    std::string file;
    bool home;
    bool userprofile;
    bool executable;
    bool found;
  };
  const std::vector<Case> cases = {
      {"on PATH", "bin/claude", true, false, true, true},
      {"in a home tool folder", "home/.volta/bin/claude", true, false, true, true},
      {"under USERPROFILE without HOME", "home/.cargo/bin/claude", false, true, true, true},
      {"neither home variable", "home/.local/bin/claude", false, false, true, false},
      {"a file that cannot run", "bin/claude", true, false, false, false},
  };
  for (const Case& c : cases) {
    AgentToolsApp app;
    const testing::TempDir& dir = app.home();
    fs::create_directories(dir / "bin");
    app.env().set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    c.home ? app.env().set("HOME", (dir / "home").string()) : app.env().unset("HOME");
    c.userprofile ? app.env().set("USERPROFILE", (dir / "home").string())
                  : app.env().unset("USERPROFILE");
    if (c.executable)
      write_executable(dir / c.file, "#!/bin/sh\n");
    else
      dir.write(c.file, "#!/bin/sh\n");
    Result<std::optional<AgentCommand>> found =
        find_agent_executable(app.app(), agent_tool(AgentId::kClaudeCode));
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, c.found ? std::optional(AgentCommand{dir / c.file, {}}) : std::nullopt)
        << c.name;
  }
}

// -- Statuses -------------------------------------------------------------------------------

class AgentStatuses : public ::testing::Test {
 protected:
  explicit AgentStatuses(AgentToolLimits limits = {}) : app_(limits) {
    fs::create_directories(bin());
    app_.env().set("PATH", bin().string() + ":/usr/bin:/bin");
  }
  fs::path bin() const { return app_.home() / "bin"; }
  fs::path journal() const { return app_.home() / "journal"; }
  void tool(std::string_view name,
            const std::vector<std::pair<std::string, std::string>>& answers) {
    write_executable(bin() / name, fake_tool(journal(), answers));
  }

  AgentToolsApp app_;
};

TEST_F(AgentStatuses, BothToolsMissingGiveTwoStatusesWithNothingKnown) {
  EXPECT_EQ(text_of(app_.run(local_agents(app_.app()))),
            R"([{"id":"claude_code","name":"Claude Code","installed":false,"path":null,)"
            R"("version":null,"signed_in":null},{"id":"codex","name":"Codex","installed":false,)"
            R"("path":null,"version":null,"signed_in":null}])");
}

TEST_F(AgentStatuses, VersionAndSignInAreReadFromBothStreamsJoined) {
  tool("claude", {{"--version", R"(printf '\n   \n  2.1.0 (Claude Code)  \r\nmore\n')"},
                  {"auth status", R"(printf '{"loggedIn":true}')"}});
  tool("codex", {{"--version", "echo 'codex-cli 0.9' >&2"},
                 // Not UTF-8 on standard output: that stream counts as empty.
                 {"login status", R"(printf '\377 not logged in'; echo 'Logged in' >&2)"}});
  const std::string claude = (bin() / "claude").string();
  const std::string codex = (bin() / "codex").string();
  EXPECT_EQ(text_of(app_.run(local_agents(app_.app()))),
            R"([{"id":"claude_code","name":"Claude Code","installed":true,"path":")" + claude +
                R"x(","version":"2.1.0 (Claude Code)","signed_in":true},{"id":"codex",)x"
                R"("name":"Codex","installed":true,"path":")" +
                codex + R"(","version":"codex-cli 0.9","signed_in":true}])");
  const std::string cwd = fs::current_path().string();
  EXPECT_THAT(journal_runs(journal()),
              ::testing::UnorderedElementsAre(cwd + "|--version", cwd + "|auth status",
                                              cwd + "|--version", cwd + "|login status"));
}

TEST_F(AgentStatuses, TheReadyRuntimesToolsAreReportedOverThePersons) {
  tool("claude", {});
  tool("codex", {});
  const fs::path runtime_journal = app_.home() / "runtime-journal";
  testing::write_ready_runtime(
      app_.runtime_folder(),
      {.node = testing::shell_node(),
       .claude = fake_tool(runtime_journal, {{"--version", "echo 2.2.0"}}),
       .codex_script = fake_tool(runtime_journal, {{"login status", "echo 'Not logged in'"}})});
  Result<std::vector<AgentStatus>> statuses = app_.run(local_agents(app_.app()));
  ASSERT_TRUE(statuses) << statuses.error().message;
  const CodingRuntime runtime = coding_runtime_at(app_.runtime_folder());
  EXPECT_EQ((*statuses)[0].path, runtime_agent_command(runtime, AgentId::kClaudeCode)->program);
  EXPECT_EQ((*statuses)[0].version, "2.2.0");
  EXPECT_EQ((*statuses)[1].path, runtime.node.string());
  EXPECT_EQ((*statuses)[1].signed_in, false);
  EXPECT_EQ(lines_of(runtime_journal).size(), 4u);
  EXPECT_THAT(lines_of(journal()), IsEmpty());
}

class HangingAgentTools : public AgentStatuses {
 protected:
  HangingAgentTools() : AgentStatuses(kShortRuns) {}
};

TEST_F(HangingAgentTools, AToolPastItsLimitIsInstalledWithNothingKnownAndIsEnded) {
  // What the hanging runs start outside their session ends with them too.
  const std::string marker = testing::escape_marker();
  tool("claude",
       {{"--version", testing::escape_script(testing::Escape::kEnvI, marker) + "exec sleep 60"},
        {"auth status", "sleep 60 & wait"}});
  Result<AgentStatus> status =
      app_.run(check_agent_status(app_.app(), agent_tool(AgentId::kClaudeCode)));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (AgentStatus{.id = AgentId::kClaudeCode,
                                  .name = "Claude Code",
                                  .installed = true,
                                  .path = (bin() / "claude").string(),
                                  .version = std::nullopt,
                                  .signed_in = std::nullopt}));
  ASSERT_EQ(journal_pids(journal()).size(), 2u);
  // A run past its limit is answered as soon as it is killed, and ends right after.
  for (int pid : journal_pids(journal()))
    EXPECT_TRUE(testing::wait_until([&] { return !testing::process_running(pid); }, 30s));
  EXPECT_TRUE(testing::marked_gone(marker));
}

TEST(AgentStatusSummary, HoldsFourMembersInAlphabeticalOrder) {
  const AgentStatus status{.id = AgentId::kCodex,
                           .name = "Codex",
                           .installed = true,
                           .path = "/x/codex",
                           .version = std::nullopt,
                           .signed_in = false};
  EXPECT_EQ(json::serialize(agent_status_summary(status)),
            R"({"installed":true,"name":"Codex","signed_in":false,"version":null})");
}

// -- Sign-out -------------------------------------------------------------------------------

TEST_F(AgentStatuses, SignOutOfAMissingToolStartsNothing) {
  Result<AgentStatus> out = app_.run(local_agent_sign_out(app_.app(), AgentId::kCodex));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Codex is not installed.");
}

TEST_F(AgentStatuses, AFailedLogoutStillRepliesWithTheStatus) {
  tool("claude", {{"auth logout", "echo 'cannot reach server' >&2; exit 1"},
                  {"auth status", R"(printf '{"loggedIn":false}')"}});
  Result<AgentStatus> out = app_.run(local_agent_sign_out(app_.app(), AgentId::kClaudeCode));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->signed_in, false);
  EXPECT_EQ(journal_runs(journal()).front(), fs::current_path().string() + "|auth logout");
}

TEST_F(HangingAgentTools, ALogoutThatHangsFailsAndIsEnded) {
  tool("claude", {{"auth logout", "exec sleep 60"}});
  Result<AgentStatus> out = app_.run(local_agent_sign_out(app_.app(), AgentId::kClaudeCode));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Claude Code did not answer the sign-out.");
  ASSERT_EQ(journal_pids(journal()).size(), 1u);
  const pid_t tool = journal_pids(journal()).front();
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_running(tool); }, 30s));
}

// -- Sign-in and preparation ----------------------------------------------------------------

// Lays out a ready runtime whose tools log in with `lines`, signs in and gives the error, if
// any; the login's runs go to `runtime_journal`.
std::optional<std::string> sign_in_with(AgentToolsApp& app, AgentId id, const std::string& lines,
                                        const fs::path& runtime_journal) {
  const std::string login = fake_tool(runtime_journal, {{"auth login", lines}, {"login", lines}});
  testing::write_ready_runtime(
      app.runtime_folder(),
      {.node = testing::shell_node(), .claude = login, .codex_script = login});
  Result<void> signed_in = app.run(local_agent_sign_in(app.app(), id));
  return signed_in ? std::nullopt : std::optional(signed_in.error().message);
}

TEST_F(AgentStatuses, SignInRunsTheRuntimesLoginInTheRuntimeFolder) {
  struct Case {
    AgentId id;
    std::string lines;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {AgentId::kClaudeCode, "exit 0", std::nullopt},
      {AgentId::kCodex, "exit 0", std::nullopt},
      {AgentId::kClaudeCode, "echo 'network down' >&2; exit 1",
       "Could not sign in to the coding agent. Check your connection and try again."},
  };
  tool("claude", {});
  tool("codex", {});
  for (const Case& c : cases) {
    const fs::path runtime_journal = app_.home() / "runtime-journal";
    fs::remove(runtime_journal);
    EXPECT_EQ(sign_in_with(app_, c.id, c.lines, runtime_journal), c.error);
    const std::string arguments = c.id == AgentId::kCodex ? "login" : "auth login";
    EXPECT_THAT(journal_runs(runtime_journal),
                ElementsAre(app_.runtime_folder().string() + "|" + arguments));
  }
  EXPECT_THAT(lines_of(journal()), IsEmpty());
}

TEST_F(HangingAgentTools, ASignInPastItsLimitIsEndedWithWhatItStarted) {
  const fs::path runtime_journal = app_.home() / "runtime-journal";
  const fs::path started = app_.home() / "started";
  EXPECT_EQ(
      sign_in_with(app_, AgentId::kCodex,
                   "setsid sleep 60 >/dev/null 2>&1 & echo $! > '" + started.string() + "'; wait",
                   runtime_journal),
      "Timed out while trying to sign in to the coding agent. Try again.");
  ASSERT_EQ(journal_pids(runtime_journal).size(), 1u);
  // The time-out answers as soon as the run is killed, which ends right after.
  const pid_t tool = journal_pids(runtime_journal).front();
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_running(tool); }, 30s));
  ASSERT_TRUE(testing::wait_until([&] { return !testing::read_file(started).empty(); }, 10s));
  // The orphan in its own session ends with the run.
  const int orphan = std::stoi(testing::read_file(started));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_running(orphan); }, 10s));
}

TEST_F(AgentStatuses, PreparingWithAReadyRuntimeAnswersAtOnce) {
  testing::write_ready_runtime(app_.runtime_folder(), {.node = testing::shell_node(),
                                                       .codex_script = fake_tool(journal(), {})});
  Result<AgentStatus> prepared = app_.run(local_agent_prepare(app_.app(), AgentId::kCodex));
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->path, coding_runtime_at(app_.runtime_folder()).node.string());
}

TEST_F(AgentStatuses, WithoutARuntimeAFailedInstallationIsThePreparationsError) {
  const testing::NodeArchive archive =
      testing::make_node_archive(app_.home(), {}, app_.home() / "npm-journal");
  testing::NodeDistribution broken({.status = 404});
  app_.env().set("TELLUNE_TEST_NODE_DIST_URL", broken.site());
  app_.env().set("TELLUNE_TEST_NODE_ARCHIVE_SHA256", archive.sha256);
  Result<AgentStatus> failed = app_.run(local_agent_prepare(app_.app(), AgentId::kClaudeCode));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Cannot download coding tools: the server answered with status 404.");
}

TEST_F(AgentStatuses, WithoutARuntimeSignInInstallsItFirstAndNeverRunsThePersonsTool) {
  tool("claude", {});
  const fs::path npm_journal = app_.home() / "npm-journal";
  const testing::NodeArchive archive = testing::make_node_archive(app_.home(), {}, npm_journal);
  testing::NodeDistribution site({.body = archive.bytes});
  app_.env().set("TELLUNE_TEST_NODE_DIST_URL", site.site());
  app_.env().set("TELLUNE_TEST_NODE_ARCHIVE_SHA256", archive.sha256);
  Result<void> signed_in = app_.run(local_agent_sign_in(app_.app(), AgentId::kClaudeCode));
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  std::vector<std::string> claude_runs;
  for (const std::string& line : testing::journal_lines(npm_journal)) {
    const json::object run = json::parse(line).as_object();
    if (run.at("tool") == "claude")
      claude_runs.push_back(json::serialize(run.at("argv")));
  }
  EXPECT_THAT(claude_runs, ElementsAre(R"(["--version"])", R"(["auth login"])"));
  EXPECT_THAT(lines_of(journal()), IsEmpty());
}

}  // namespace
}  // namespace tellune::agents
