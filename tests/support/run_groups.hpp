#pragma once

// The cgroup folders that hold runs, as an outside observer finds them: the groups an owner
// made (named "tellune-run-<pid>-...") in this test program's own cgroup folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellune::testing {

// Where the cgroup v2 hierarchy is mounted; none where it is not.
std::optional<std::filesystem::path> cgroup_mount();

// This program's own cgroup v2 folder; none where the hierarchy is not mounted.
std::optional<std::filesystem::path> own_cgroup();

// The names of the run groups of `owner` in `own_cgroup()`.
std::vector<std::string> run_groups_of(pid_t owner);

}  // namespace tellune::testing
