#pragma once

// Whether this computer can hold a server release before one is downloaded: room on the file
// system of the stack folder, and memory the container engine may use. Both block (a file-system
// query and a docker run of up to ten minutes), so callers run them in blocking jobs.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/free_storage.hpp"

namespace tellune::local_stack {

// 3 GiB.
inline constexpr std::uint64_t kRequiredRuntimeMemory = std::uint64_t{3} << 30;

// The least that passes (an amount equal to a floor passes).
struct ResourceFloors {
  std::uint64_t storage = kRequiredFreeStorage;
  std::uint64_t memory = kRequiredRuntimeMemory;
};

// The engine's total memory from what "docker info --format {{json .MemTotal}}" printed: one
// JSON integer from 0 to 2^64-1 with only JSON white space around it, else "Could not determine
// local runtime memory. Retry setup."
Result<std::uint64_t> read_engine_memory(std::string_view output);

// The storage check of `stack_dir` first, so that a computer short of both hears of storage and
// the engine is not asked; then the engine's memory (action "check local memory", ten minutes),
// which below its floor fails with the shortfall message of 3 GB of "runtime memory". Errors:
// those of the storage check, of `docker_command` and of the run.
Result<void> check_runtime_resources(const framework::App& app, const std::filesystem::path& docker,
                                     const std::filesystem::path& stack_dir,
                                     ResourceFloors floors = {});

}  // namespace tellune::local_stack
