#pragma once

// What a tree of processes holds open on the network, read from /proc as an outside observer
// would: each process's socket descriptors matched against the kernel's TCP tables.

#include <sys/types.h>

#include <vector>

namespace tellune::testing {

// `root` and every process descended from it that still runs.
std::vector<pid_t> process_tree(pid_t root);

// The local ports of the listening TCP sockets (IPv4 and IPv6) that any process of the tree of
// `root` holds.
std::vector<unsigned> listening_ports_of_tree(pid_t root);

}  // namespace tellune::testing
