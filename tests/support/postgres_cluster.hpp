#pragma once

// A throw-away PostgreSQL 15 server for tests that dump or read a real database: a new cluster
// in a test's temporary folder, trusting every local connection, listening on a Unix socket in
// that folder only (no TCP port). PostgreSQL refuses to run as root, so a test running as root
// runs the server as the account "postgres", which then owns the cluster's folder. The server
// stops when the object is dropped.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

// Where the PostgreSQL 15 programs are (initdb, postgres, psql, pg_dump, pg_restore).
inline constexpr std::string_view kPostgresBin = "/usr/lib/postgresql/15/bin";

class PostgresCluster {
 public:
  // Makes the cluster in `{dir}/postgres` and starts it; `dir` becomes traversable by others so
  // that the server's account reaches its folder. Throws std::runtime_error, with the server's
  // log, when it cannot be made or does not answer within a minute.
  explicit PostgresCluster(const TempDir& dir);
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  // A fast shutdown, so that the server removes its shared memory.
  ~PostgresCluster();

  // The folder of the server's socket: the PGHOST of its clients.
  const std::filesystem::path& socket_dir() const { return folder_; }
  // Runs `statements` with psql as the superuser "postgres" in `database` and answers what it
  // printed (unaligned, without headers). Throws std::runtime_error when psql fails.
  std::string sql(std::string_view database, std::string_view statements) const;

 private:
  std::filesystem::path folder_;
  platform::Child server_;
};

}  // namespace tellune::testing
