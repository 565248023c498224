#pragma once

// The Compose commands that the set-up and the instance operations run on an instance's
// project, in its stack folder, with the template and the desktop override.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/process.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/stack_command.hpp"

namespace tellune::local_stack {

// Where an instance's commands run: the docker tool and the instance's written stack folder.
struct StackPlace {
  std::filesystem::path docker;
  std::filesystem::path folder;
};

// The instance's compose command (`build_compose_command`) with `args` after its own options.
Result<platform::Command> instance_compose_command(
    const framework::App& app, const StackPlace& place, const Instance& instance,
    std::vector<std::string> args, std::string_view compose_file = "docker-compose.yml");

// One step of an operation: the command's arguments, its action text ("start Tellune") and
// limit, the progress step its output is reported under, if any, its compose file and what it
// adds to the command's environment.
struct ComposeStep {
  std::vector<std::string> args;
  std::string action;
  std::chrono::seconds timeout;
  std::optional<ProgressStep> progress{};
  std::string compose_file = "docker-compose.yml";
  std::map<std::string, std::string, std::less<>> env{};
};

// Runs `step` on the instance's project, its progress going to the window "main". The output
// is not kept.
Result<void> run_compose_step(const framework::App& app, const StackPlace& place,
                              const Instance& instance, ComposeStep step);

}  // namespace tellune::local_stack
