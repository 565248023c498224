#pragma once

// What a tree of processes holds open on the network, read from /proc as an outside observer
// would: each process's socket descriptors matched against the kernel's TCP tables.

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace tellune::testing {

// `root` and every process descended from it that still runs.
std::vector<pid_t> process_tree(pid_t root);

// The local ports of the listening TCP sockets (IPv4 and IPv6) that any process of the tree of
// `root` holds.
std::vector<unsigned> listening_ports_of_tree(pid_t root);

// The bytes that arrived on the tree's TCP connections to `remote_port` (IPv4 and IPv6) and
// wait unread in the kernel: what a peer sent to a reader that stopped reading.
std::size_t unread_bytes_of_tree(pid_t root, unsigned remote_port);

}  // namespace tellune::testing
