#include "tests/support/postgres_cluster.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/program_run.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string program(std::string_view name) {
  return std::string(kPostgresBin) + "/" + std::string(name);
}

// `name` with `args`, run as the server's account when this process is root.
platform::Command server_side(std::string_view name, std::vector<std::string> args) {
  platform::Command command{.program = program(name), .args = std::move(args)};
  if (::geteuid() == 0) {
    command.args.insert(command.args.begin(), {"--reuid=postgres", "--regid=postgres",
                                               "--clear-groups", "--", command.program});
    command.program = "/usr/bin/setpriv";
  }
  return command;
}

// The folder, made for the account the server runs as.
fs::path make_folder(const TempDir& dir) {
  const fs::path folder = dir / "postgres";
  fs::create_directory(folder);
  if (::geteuid() == 0) {
    const passwd* account = ::getpwnam("postgres");
    if (account == nullptr)
      throw std::runtime_error("there is no account postgres to run PostgreSQL as");
    fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    if (::chown(folder.c_str(), account->pw_uid, account->pw_gid) != 0)
      throw std::runtime_error("cannot give the PostgreSQL folder to postgres");
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  return folder;
}

// Makes a new cluster in `{dir}/postgres` and answers that folder.
fs::path new_cluster(const TempDir& dir) {
  const fs::path folder = make_folder(dir);
  platform::Command initdb =
      server_side("initdb", {"--pgdata=" + (folder / "data").string(), "--username=postgres",
                             "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"});
  initdb.in = platform::Stdio::null();
  initdb.out = platform::Stdio::pipe();
  initdb.err = platform::Stdio::pipe();
  auto child = platform::start_child(std::move(initdb));
  if (!child)
    throw std::runtime_error("cannot run initdb: " + child.error().message);
  constexpr platform::OutputCap kCap{.bytes = 64 << 10};
  auto outcome = child->run_to_end(kCap, kCap, 2min);
  if (!outcome || !outcome->status || !outcome->status->success())
    throw std::runtime_error("initdb failed: " + (outcome ? outcome->err.bytes : ""));
  return folder;
}

platform::Child start_server(const fs::path& folder) {
  const fs::path log = folder.parent_path() / "postgres.log";
  platform::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!log_fd)
    throw std::runtime_error("cannot create the PostgreSQL log");
  // fsync off: the cluster lives as long as the test.
  platform::Command postgres = server_side(
      "postgres",
      {"-D", (folder / "data").string(), "-k", folder.string(), "-c", "listen_addresses=", "-F"});
  postgres.in = platform::Stdio::null();
  postgres.err = platform::Stdio::file(std::move(log_fd));
  postgres.out = platform::Stdio::null();
  return start_program("postgres", std::move(postgres));
}

}  // namespace

PostgresCluster::PostgresCluster(const TempDir& dir)
    : folder_(new_cluster(dir)), server_(start_server(folder_)) {
  const auto ready = [&] {
    return run_program(program("pg_isready"), {"--host=" + folder_.string(), "--quiet"}).code == 0;
  };
  const auto running = [&] {
    auto exited = server_.wait_for(0ms);
    return exited && !*exited;
  };
  if (!wait_until([&] { return !running() || ready(); }, 60s) || !running())
    throw std::runtime_error("PostgreSQL did not start: " + read_file(dir / "postgres.log"));
}

PostgresCluster::~PostgresCluster() {
  ::kill(server_.pid(), SIGINT);
  (void)server_.wait_for(30s);
}

std::string PostgresCluster::sql(std::string_view database, std::string_view statements) const {
  const ProgramRun run =
      run_program(program("psql"),
                  {"--host=" + folder_.string(), "--username=postgres",
                   "--dbname=" + std::string(database), "--no-psqlrc", "--quiet", "--tuples-only",
                   "--no-align", "--set=ON_ERROR_STOP=1", "--command=" + std::string(statements)});
  if (run.code != 0)
    throw std::runtime_error("psql failed: " + run.err);
  return run.out;
}

}  // namespace tellune::testing
