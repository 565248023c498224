#include "src/local_stack/runtime_resources.hpp"

#include "base/json/codec.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/stack_command.hpp"

namespace tellune::local_stack {

Result<std::uint64_t> read_engine_memory(std::string_view output) {
  Result<std::uint64_t> memory = json::read<std::uint64_t>(output);
  if (!memory)
    return fail("Could not determine local runtime memory. Retry setup.");
  return memory;
}

Result<void> check_runtime_resources(const framework::App& app, const std::filesystem::path& docker,
                                     const std::filesystem::path& stack_dir,
                                     ResourceFloors floors) {
  if (Result<void> storage = check_free_storage(stack_dir, floors.storage); !storage)
    return storage;
  // Unlike the Compose runs, this asks the engine that docker's own settings select.
  Result<platform::Command> query = docker_command(docker);
  if (!query)
    return fail(query.error());
  query->args = {"info", "--format", "{{json .MemTotal}}"};
  Result<StackOutput> output = run_stack_command(app, StackRun{.command = std::move(*query),
                                                               .timeout = std::chrono::minutes(10),
                                                               .action = "check local memory"});
  if (!output)
    return fail(output.error());
  Result<std::uint64_t> memory = read_engine_memory(output->stdout_bytes);
  if (!memory)
    return fail(memory.error());
  if (*memory < floors.memory)
    return fail(shortfall_message(floors.memory >> 30, "runtime memory"));
  return {};
}

}  // namespace tellune::local_stack
