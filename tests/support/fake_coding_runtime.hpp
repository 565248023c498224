#pragma once

// A stand-in for the Node.js distribution the private coding runtime is installed from: an
// archive made here with the host's `tar`, laid out as the real one (`bin/node` and npm's
// program in the Node.js folder), and a loopback site that serves it.
//
// The archive's `node` runs this machine's node; its npm program is a fake that records each
// run as one JSON line in a journal and, for `ci`, lays out the adapters and tools the way the
// real packages do, as the test tells it. The Claude Code executable it writes records its own
// runs in the same journal.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/agents/coding_runtime.hpp"
#include "tests/support/distribution_site.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

// What the fake npm does when it runs.
struct FakeNpm {
  int exit_code = 0;
  bool claude_adapter = true;
  bool codex_adapter = true;
  bool claude_executable = true;
  // The exit code of "claude --version".
  int claude_version_exit = 0;
};

struct NodeArchive {
  std::string bytes;
  // 64 lower-case hexadecimal characters.
  std::string sha256;
};

// Changes the folder an archive is made from (it holds the Node.js folder) before it is
// packed; every entry at its top goes into the archive.
using ArchiveShape = std::function<void(const std::filesystem::path& tree)>;

// Builds the archive in a folder of `dir`; the runs of npm and Claude Code go to `journal`.
NodeArchive make_node_archive(const TempDir& dir, const FakeNpm& npm,
                              const std::filesystem::path& journal, const ArchiveShape& shape = {});

// The journal's lines, each a JSON object: {"tool":"npm","argv":[…],"cwd":…,"env":{…}} or
// {"tool":"claude","argv":[…]}.
std::vector<std::string> journal_lines(const std::filesystem::path& journal);

// Answers every request the same way.
class NodeDistribution {
 public:
  explicit NodeDistribution(DistributionAnswer answer);

  // "http://127.0.0.1:{port}".
  std::string site() const;
  // An installation's source at this site with `digest` pinned, needing `free_storage` bytes.
  agents::RuntimeSource source(std::string digest, std::uint64_t free_storage = 0) const;
  // The request targets received, in order.
  std::vector<std::string> targets() const;

 private:
  DistributionSite site_;
};

}  // namespace tellune::testing
