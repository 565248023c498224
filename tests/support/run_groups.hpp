#pragma once

// The cgroup folders that hold runs, as an outside observer finds them: the groups an owner
// made (named "tellune-run-<pid>-...", with the owner's mark in an extended attribute) in its own
// cgroup folder.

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

// The names of the run groups of `owner` in `own_cgroup()`, or in `home`.
std::vector<std::string> run_groups_of(pid_t owner);
std::vector<std::string> run_groups_of(pid_t owner, const std::filesystem::path& home);

// The cgroup v2 folder of the process `pid` while it runs.
std::optional<std::filesystem::path> cgroup_of(pid_t pid);

// The extended attribute of a run group that holds its owner's mark.
inline constexpr const char* kOwnerAttribute = "user.tellune.owner";

// The mark the running process `pid` puts on the groups it owns, "<pid> <start> <pid
// namespace>" (its start in clock ticks after boot, its namespace by inode), read from /proc.
std::string owner_mark(pid_t pid);

}  // namespace tellune::testing
