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

// One socket of the kernel's TCP tables (/proc/net/tcp or tcp6).
struct TcpRow {
  unsigned local_port = 0;
  unsigned remote_port = 0;
  std::string state;
  unsigned long unread = 0;
  unsigned long inode = 0;
};

unsigned port_of(const std::string& address) {
  return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
}

std::vector<TcpRow> tcp_rows(const char* table) {
  std::vector<TcpRow> rows;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // "tx_queue:rx_queue", in hexadecimal.
    const unsigned long unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    rows.push_back({port_of(local), port_of(remote), state, unread, inode});
  }
  return rows;
}

std::vector<TcpRow> tcp_rows_of_tree(pid_t root) {
  std::set<unsigned long> inodes;
  for (pid_t pid : process_tree(root))
    add_socket_inodes(pid, inodes);
  std::vector<TcpRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (TcpRow& row : tcp_rows(table)) {
      if (inodes.contains(row.inode))
        rows.push_back(std::move(row));
    }
  }
  return rows;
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
  constexpr char kListen[] = "0A";
  std::vector<unsigned> ports;
  for (const TcpRow& row : tcp_rows_of_tree(root)) {
    if (row.state == kListen)
      ports.push_back(row.local_port);
  }
  return ports;
}

std::size_t unread_bytes_of_tree(pid_t root, unsigned remote_port) {
  constexpr char kEstablished[] = "01";
  std::size_t unread = 0;
  for (const TcpRow& row : tcp_rows_of_tree(root)) {
    if (row.state == kEstablished && row.remote_port == remote_port)
      unread += row.unread;
  }
  return unread;
}

}  // namespace tellune::testing
