#include "src/local_stack/instance_compose.hpp"

namespace tellune::local_stack {

Result<platform::Command> instance_compose_command(const framework::App& app,
                                                   const StackPlace& place,
                                                   const Instance& instance,
                                                   std::vector<std::string> args,
                                                   std::string_view compose_file) {
  Result<platform::Command> command =
      build_compose_command(app, place.docker, place.folder, instance.id, compose_file);
  if (!command)
    return command;
  command->args.insert(command->args.end(), std::make_move_iterator(args.begin()),
                       std::make_move_iterator(args.end()));
  return command;
}

Result<void> run_compose_step(const framework::App& app, const StackPlace& place,
                              const Instance& instance, ComposeStep step) {
  Result<platform::Command> command =
      instance_compose_command(app, place, instance, std::move(step.args), step.compose_file);
  if (!command)
    return fail(command.error());
  for (auto& [name, value] : step.env)
    command->env[name] = std::move(value);
  StackRun run{.command = std::move(*command), .timeout = step.timeout, .action = step.action};
  if (step.progress)
    run.progress = RunProgress{.step = *step.progress, .sink = progress_to_main(app)};
  if (Result<StackOutput> output = run_stack_command(app, std::move(run)); !output)
    return fail(output.error());
  return {};
}

}  // namespace tellune::local_stack
