#include "tests/support/process_sockets.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/proc_table.hpp"

namespace tellune::testing {

namespace fs = std::filesystem;

namespace {

// The inodes of the sockets open in `pid`, as its descriptors name them ("socket:[N]").
void add_socket_inodes(pid_t pid, std::set<unsigned long>& inodes) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(entry.path(), unreadable).string();
    if (!unreadable && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(std::stoul(target.substr(8, target.size() - 9)));
  }
}

// Adds the local port of each listening socket of `table` (/proc/net/tcp or tcp6) whose inode
// is in `inodes`.
void add_listening_ports(const char* table, const std::set<unsigned long>& inodes,
                         std::vector<unsigned>& ports) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    constexpr char kListen[] = "0A";
    if (state == kListen && inodes.contains(inode))
      ports.push_back(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
  }
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  const std::vector<ProcEntry> all = living_processes();
  std::vector<pid_t> tree;
  if (std::ranges::any_of(all, [root](const ProcEntry& process) { return process.pid == root; }))
    tree.push_back(root);
  // Breadth first: each process found brings in its children.
  for (std::size_t at = 0; at < tree.size(); ++at) {
    for (const ProcEntry& process : all) {
      if (process.parent == tree[at])
        tree.push_back(process.pid);
    }
  }
  return tree;
}

std::vector<unsigned> listening_ports_of_tree(pid_t root) {
  std::set<unsigned long> inodes;
  for (pid_t pid : process_tree(root))
    add_socket_inodes(pid, inodes);
  std::vector<unsigned> ports;
  add_listening_ports("/proc/net/tcp", inodes, ports);
  add_listening_ports("/proc/net/tcp6", inodes, ports);
  return ports;
}

}  // namespace tellune::testing
