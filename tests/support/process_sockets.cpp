#include "tests/support/process_sockets.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace tellune::testing {

namespace fs = std::filesystem;

namespace {

// The parent of every running process, by process id.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z' && state != 'X')
      found[static_cast<pid_t>(std::stol(name))] = parent;
  }
  return found;
}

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
  const std::map<pid_t, pid_t> all = parents();
  std::vector<pid_t> tree;
  if (all.contains(root))
    tree.push_back(root);
  // Breadth first: each process found brings in its children.
  for (std::size_t at = 0; at < tree.size(); ++at) {
    for (const auto& [pid, parent] : all) {
      if (parent == tree[at])
        tree.push_back(pid);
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
