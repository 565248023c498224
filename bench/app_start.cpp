// Start of the real program with a fresh profile each time (the page cache stays warm) to the
// console's first page load, the median of several starts, and the memory of the
// program with its web processes once that page is shown. The program runs on a private Xvfb
// display against fake-morvik on loopback; the page load is the console page's own report in
// fake-morvik's journal. Memory is the proportional set size (PSS) of the program and every
// process below it, from /proc/<pid>/smaps_rollup. The case runs with the floating character on
// (argument 1, as a first start has it) and switched off in the saved settings (argument 0).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Spawned {
  pid_t pid = -1;
  int out = -1;
};

// Starts `args` in a process group of its own, its standard output on a pipe.
Spawned spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0)
    return {};
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  Spawned child;
  if (posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[1]);
  child.out = fds[0];
  return child;
}

std::string read_line(int fd) {
  std::string line;
  pollfd waiting{fd, POLLIN, 0};
  char c;
  while (poll(&waiting, 1, 20000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

void end(const Spawned& child) {
  if (child.pid <= 0)
    return;
  kill(-child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  if (child.out >= 0)
    close(child.out);
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
      continue;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid)
      found.push_back(std::stoi(name));
  }
  return found;
}

// PSS of `pid` and its descendants, in bytes.
double tree_pss(pid_t pid) {
  double total = 0;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string key; rollup >> key;) {
    double kib = 0;
    if (key == "Pss:" && rollup >> kib) {
      total += kib * 1024;
      break;
    }
  }
  for (pid_t child : children_of(pid))
    total += tree_pss(child);
  return total;
}

// The console pages' load reports in fake-morvik's journal so far.
int page_loads(const fs::path& journal) {
  std::ifstream in(journal);
  int loads = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"kind\":\"report\"") != std::string::npos &&
        line.find("\"loaded\":true") != std::string::npos)
      ++loads;
  }
  return loads;
}

// The saved settings of a fresh profile: the character switched off, or nothing saved.
void write_profile(const fs::path& home, bool character) {
  if (character)
    return;
  const fs::path folder = home / "config/com.brisca.tellune";
  fs::create_directories(folder);
  std::ofstream(folder / "server.json") << R"({"blobby":{"enabled":false}})";
}

void BM_ColdStartToFirstPageLoad(benchmark::State& state) {
  const bool character = state.range(0) != 0;
  const fs::path root = fs::temp_directory_path() / ("tellune-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  Spawned xvfb =
      spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
  const std::string display = ":" + read_line(xvfb.out);
  // A desktop always has a session bus; without one the credential store's first call waits
  // for D-Bus to time out, which is not what a person's start costs.
  Spawned bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  setenv("DBUS_SESSION_BUS_ADDRESS", read_line(bus.out).c_str(), 1);
  const fs::path program = fs::path(TELLUNE_BINARY_DIR) / "src/tellune";
  const fs::path fake = fs::path(TELLUNE_SOURCE_DIR) / "tests/support/fake_morvik/fake-morvik";
  Spawned server =
      spawn({"/usr/bin/python3", fake.string(), "--port", "0", "--dir", (root / "fm").string()});
  const std::string first = read_line(server.out);
  const std::string port = first.substr(first.find(':') + 1, first.find('}') - first.find(':') - 1);
  const std::string url = "http://127.0.0.1:" + port + "/";

  setenv("DISPLAY", display.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  double pss = 0;
  int run = 0;
  std::vector<double> starts_ms;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path home = root / ("home" + std::to_string(run++));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    write_profile(home, character);
    const int loads_before = page_loads(root / "fm/log.jsonl");
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    Spawned app = spawn({program.string(), "--server", url});
    while (page_loads(root / "fm/log.jsonl") == loads_before)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.PauseTiming();
    starts_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pss = tree_pss(app.pid);
    end(app);
    state.ResumeTiming();
  }
  state.counters["pss_mib"] = pss / (1024 * 1024);
  // The mean of the timed loop carries the slowest start whole; the median does not.
  if (!starts_ms.empty()) {
    std::ranges::sort(starts_ms);
    state.counters["median_ms"] = starts_ms[starts_ms.size() / 2];
  }
  end(server);
  end(bus);
  end(xvfb);
  fs::remove_all(root);
}

BENCHMARK(BM_ColdStartToFirstPageLoad)
    ->ArgName("character")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->UseRealTime();

}  // namespace
