// tellune-dev local-status and local-stack: the local server stack on a headless application,
// with its folders from the XDG variables and the docker tool found on PATH like the
// application finds it.
//   local-status                  {"status":"no_docker"|"docker_stopped"|"running"|"ready"}
//   local-stack instances         the registry, with an existing installation adopted
//   local-stack add NAME          allocates a new instance, saves the registry, prints it
//   local-stack write ID          writes the instance's stack folder, prints {"folder":…}
//   local-stack compose ID [--timeout SECONDS] [--progress] -- ARGS...
//                                 writes the stack folder and runs `docker compose … ARGS`;
//                                 each progress event is printed first as
//                                 "EVENT main local:progress <json>", then
//                                 {"stdout":…,"stderr":…} or {"error":…,"last_failure":…}
//   local-stack engine            makes sure the container engine runs: {"ok":true} or error

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "base/json/codec.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/dirs.hpp"
#include "src/app/app_services.hpp"
#include "src/local_stack/docker_failure.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/stack_command.hpp"
#include "src/local_stack/stack_folder.hpp"
#include "src/shell/app_assembly.hpp"
#include "src/shell/local_status.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {
namespace {

using namespace local_stack;

constexpr std::string_view kLocalStackUsage =
    "local-stack instances | add NAME | write ID | compose ID [--timeout SECONDS] [--progress] "
    "-- ARGS... | engine";

// The application the stack needs: its runtime, its settings and the states it keeps.
struct StackApp {
  std::shared_ptr<async::Runtime> runtime =
      std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 1});
  std::optional<framework::App> app;

  StackApp() {
    app = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(), {})
              .value();
    app->manage(app::AsyncRuntime{runtime});
    app->manage(settings::SettingsStore(platform::config_dir));
    shell::manage_subsystem_states(*app);
  }
  ~StackApp() { app::release_application(app, runtime); }
};

int print_instances(const std::vector<Instance>& instances) {
  return print_json(json::to_value(instances));
}

int add(const framework::App& app, std::string_view name) {
  std::optional<Instance> added;
  Result<std::vector<Instance>> saved =
      change_instances(app, [&](std::vector<Instance>& instances) -> Result<void> {
        Result<Instance> allocated = allocate_instance(instances, name);
        if (!allocated)
          return fail(allocated.error());
        instances.push_back(*allocated);
        added = std::move(*allocated);
        return {};
      });
  if (!saved)
    return print_error(saved.error().message);
  return print_json(json::to_value(*added));
}

int write(const framework::App& app, std::string_view id) {
  Result<Instance> instance = find_local_instance(app, id);
  if (!instance)
    return print_error(instance.error().message);
  Result<std::filesystem::path> folder = write_stack_folder(app, *instance);
  if (!folder)
    return print_error(folder.error().message);
  return print_json(boost::json::object{{"folder", folder->string()}});
}

struct ComposeCall {
  std::string id;
  std::chrono::seconds timeout{600};
  bool progress = false;
  std::vector<std::string> args{};
};

std::optional<ComposeCall> parse_compose(Args args) {
  if (args.empty())
    return std::nullopt;
  ComposeCall call{.id = std::string(args[0])};
  std::size_t i = 1;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--progress") {
      call.progress = true;
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      long seconds = 0;
      const std::string_view text = args[++i];
      if (std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc())
        return std::nullopt;
      call.timeout = std::chrono::seconds(seconds);
    } else {
      return std::nullopt;
    }
  }
  if (i == args.size())
    return std::nullopt;
  call.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return call;
}

int compose(const framework::App& app, const ComposeCall& call) {
  std::optional<std::filesystem::path> docker = find_docker_executable();
  if (!docker)
    return print_error("Prepare this computer before creating a workspace.");
  Result<Instance> instance = find_local_instance(app, call.id);
  if (!instance)
    return print_error(instance.error().message);
  Result<std::filesystem::path> folder = write_stack_folder(app, *instance);
  if (!folder)
    return print_error(folder.error().message);
  Result<platform::Command> command =
      build_compose_command(app, *docker, *folder, instance->id, "docker-compose.yml");
  if (!command)
    return print_error(command.error().message);
  command->args.insert(command->args.end(), call.args.begin(), call.args.end());
  StackRun run{.command = std::move(*command), .timeout = call.timeout, .action = "run Compose"};
  if (call.progress) {
    run.progress = RunProgress{
        .step = ProgressStep::kDownload, .sink = [](const Progress& progress) {
          std::printf("EVENT main %s %s\n", kProgressEvent.data(), json::write(progress).c_str());
          std::fflush(stdout);
        }};
  }
  Result<StackOutput> output = run_stack_command(app, std::move(run));
  if (!output) {
    const std::optional<StackFailure> last = last_runtime_failure(app);
    return print_json(boost::json::object{
        {"error", output.error().message},
        {"last_failure", last ? json::to_value(*last) : boost::json::value(nullptr)}});
  }
  return print_json(
      boost::json::object{{"stdout", output->stdout_bytes}, {"stderr", output->stderr_bytes}});
}

int engine(const framework::App& app) {
  if (Result<void> running = ensure_docker_running(app); !running)
    return print_error(running.error().message);
  return print_json(boost::json::object{{"ok", true}});
}

}  // namespace

int run_local_status(Args args) {
  if (!args.empty())
    return print_usage("local-status");
  StackApp stack;
  Result<DockerStatus> status =
      boost::asio::co_spawn(stack.runtime->executor(), shell::local_docker_status(*stack.app),
                            boost::asio::use_future)
          .get();
  if (!status)
    return print_error(status.error().message);
  return print_json(boost::json::object{{"status", docker_status_text(*status)}});
}

int run_local_stack(Args args) {
  if (args.empty())
    return print_usage(kLocalStackUsage);
  StackApp stack;
  const framework::App& app = *stack.app;
  const std::string_view verb = args[0];
  if (verb == "instances" && args.size() == 1) {
    Result<std::vector<Instance>> instances = read_instances(app);
    return instances ? print_instances(*instances) : print_error(instances.error().message);
  }
  if (verb == "add" && args.size() == 2)
    return add(app, args[1]);
  if (verb == "write" && args.size() == 2)
    return write(app, args[1]);
  if (verb == "compose") {
    if (std::optional<ComposeCall> call = parse_compose(args.subspan(1)))
      return compose(app, *call);
  }
  if (verb == "engine" && args.size() == 1)
    return engine(app);
  return print_usage(kLocalStackUsage);
}

}  // namespace tellune::dev
