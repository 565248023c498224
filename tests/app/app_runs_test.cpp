// The runs of the real program end with it, as a person sees from outside: the agent tools the
// console asks about, and what they start, are gone once the program has quit; the groups a
// crashed copy left behind are ended when the next one starts.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "platform/process_unit.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/escapes.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/run_groups.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tray_panel.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// The dashboard asks for the agent tools until it is answered: its first calls may come before
// the server's pages have their commands.
constexpr char kAsksForAgents[] = R"js(
if (location.pathname === '/dashboard') (async () => {
  for (let tries = 0; tries < 300; ++tries) {
    if ((await fakeMorvik.invoke('local_agents')).ok) return;
    await new Promise((done) => setTimeout(done, 100));
  }
})();
)js";

void save_server(const AppDesk& desk, const FakeMorvik& server) {
  fs::create_directories(desk.config_dir());
  std::ofstream(desk.settings_file())
      << json::serialize(json::object{{"server_url", server.url()},
                                      {"deployment", "server"},
                                      {"window", {{"keep_running", true}}}});
}

// Where nothing stronger than their process groups holds the runs, quitting ends those groups:
// the agent tool the console asked about, and the processes it started in its group (in the
// background through nohup, and orphaned by a double fork).
TEST(AppRuns, ProcessGroupRunsEndWhenTheProgramQuitsByTrayOrBySignal) {
  AppDesk desk;
  TempDir server_dir;
  FakeMorvik server(server_dir.path());
  server.set_page_script(kAsksForAgents);
  save_server(desk, server);
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "the tray's quit item");
    const std::string nohup = escape_marker();
    const std::string orphan = escape_marker();
    const std::string tool = escape_marker();
    TempDir bin;
    const fs::path claude = bin.write(
        "claude", "#!/bin/sh\n" + escape_script(Escape::kNohup, nohup) +
                      escape_script(Escape::kDoubleFork, orphan) + "exec sleep " + tool + "\n");
    fs::permissions(claude, fs::perms::owner_all);
    AppProcess app(desk, {},
                   {{"TELLUNE_TEST_CONTAINMENT", "process-group"},
                    {"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    const auto panel = TrayPanel::find(app.pid(), "tray", kAppStart);
    ASSERT_TRUE(panel) << "no tray menu on the session bus";
    for (const std::string& marker : {nohup, orphan, tool})
      ASSERT_TRUE(marked_started(marker)) << marker;

    if (by_signal)
      ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    else
      ASSERT_TRUE(panel->click({"Thoát Tellune"}));
    const auto ended = app.wait_exit(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    for (const std::string& marker : {nohup, orphan, tool})
      EXPECT_TRUE(marked_gone(marker)) << marker;
  }
}

// A copy that crashed with runs in cgroups left them behind (as one without a watch would): the
// next copy, finding from the group's mark that its owner has gone, ends those groups as it
// starts, and removes them.
TEST(AppRuns, CgroupGroupsOfACrashedCopyEndWhenTheNextStarts) {
  if (!platform::containment_available(platform::Containment::kCgroup))
    GTEST_SKIP() << "this host has no delegated cgroup";
  const std::optional<fs::path> mount = cgroup_mount();
  ASSERT_TRUE(mount);
  // The mark of a process that has gone, as the crashed copy's.
  auto gone = platform::start_child(
      {.program = "/bin/sleep", .args = {"300"}, .containment = platform::Containment::kKeeper});
  ASSERT_TRUE(gone) << gone.error().message;
  const pid_t crashed = gone->pid();
  const std::string mark = owner_mark(crashed);
  ASSERT_FALSE(mark.empty());
  gone->kill_group();
  ASSERT_TRUE(gone->wait());

  AppDesk desk;
  TempDir server_dir;
  FakeMorvik server(server_dir.path());
  save_server(desk, server);
  const std::string marker = escape_marker();
  const fs::path told = desk.home() / "stale-group";
  // The program's own cgroup is where its run groups go: the crashed copy's group is made there,
  // with a process left in it, just before the program starts.
  const std::string script = "home=\"" + mount->string() +
                             "$(sed -n 's/^0:://p' /proc/self/cgroup)\"\n"
                             "stale=\"$home/tellune-run-" +
                             std::to_string(crashed) +
                             "-1\"\n"
                             "mkdir \"$stale\" || exit 1\n"
                             "python3 -c 'import os, sys; os.setxattr(*sys.argv[1:3], "
                             "sys.argv[3].encode())' \"$stale\" " +
                             std::string(kOwnerAttribute) + " '" + mark +
                             "' || exit 1\n"
                             "sleep " +
                             marker +
                             " </dev/null >/dev/null 2>&1 &\n"
                             "echo $! > \"$stale/cgroup.procs\" || exit 1\n"
                             "echo \"$stale\" > '" +
                             told.string() +
                             "'\n"
                             "exec '" +
                             app_program().string() + "'\n";
  auto app = platform::start_child({
      .program = "/bin/sh",
      .args = {"-c", script},
      .env = desk.environment({{"TELLUNE_TEST_CONTAINMENT", "cgroup"}}),
      .in = platform::Stdio::null(),
      .out = platform::Stdio::null(),
      .err = platform::Stdio::null(),
      .containment = platform::Containment::kCgroup,
  });
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(wait_until([&] { return fs::exists(told); }, kAppStart));
  std::string group;
  std::getline(std::ifstream(told), group);
  EXPECT_TRUE(marked_gone(marker));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(group); }, kAppStart)) << group;
  auto still = app->wait_for(0ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the program ended";
}

}  // namespace
}  // namespace tellune::testing
