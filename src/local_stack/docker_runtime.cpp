#include "src/local_stack/docker_runtime.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/json/outside_value.hpp"
#include "base/json/text_writer.hpp"
#include "base/text.hpp"
#include "src/local_stack/stack_command.hpp"
#include "src/local_stack/stack_files.hpp"
#include "tellune/host_root.hpp"

namespace tellune::local_stack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The registry of the stack's own images, and the key under which docker files Docker Hub.
constexpr std::string_view kImageRegistry = "ghcr.io";
constexpr std::string_view kDockerHubIndex = "https://index.docker.io/v1/";
constexpr auto kContextLimit = 15s;
// systemctl only queues the start (--no-block); it answers at once.
constexpr auto kServiceStartLimit = 15s;

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> env_string(const char* name) {
  std::optional<std::string_view> value = env_value(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// A fixed folder of the computer, below the build's host root.
fs::path host_path(std::string_view absolute) {
  return fs::path(std::string(build::kHostRoot) + std::string(absolute));
}

std::vector<fs::path> process_docker_dirs() {
  return docker_bin_dirs(env_value("PATH"), env_value("HOME"));
}

bool is_executable_file(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

Error check_failure(const Error& cause) {
  return Error{full_sentence("Cannot check the local runtime: " + cause.message), std::nullopt};
}

// Where the container desktop's user service may be installed.
std::vector<fs::path> desktop_unit_files() {
  std::vector<fs::path> units{host_path("/usr/lib/systemd/user/docker-desktop.service"),
                              host_path("/etc/systemd/user/docker-desktop.service")};
  if (std::optional<std::string_view> config = env_value("XDG_CONFIG_HOME");
      config && config->starts_with('/'))
    units.push_back(fs::path(*config) / "systemd/user/docker-desktop.service");
  else if (std::optional<std::string_view> home = env_value("HOME"); home && home->starts_with('/'))
    units.push_back(fs::path(*home) / ".config/systemd/user/docker-desktop.service");
  return units;
}

// Asks the user's service manager to start the container desktop.
Result<void> start_desktop_service() {
  const std::string search =
      std::string(env_value("PATH").value_or("")) + ":" + host_path("/usr/bin").string();
  std::optional<fs::path> systemctl = platform::find_on_path("systemctl", search);
  if (!systemctl)
    return fail("Cannot start the local runtime.");
  Result<platform::Child> child = platform::start_child(platform::Command{
      .program = systemctl->string(),
      .args = {"--user", "start", "--no-block", "docker-desktop"},
      .in = platform::Stdio::null(),
      .out = platform::Stdio::null(),
      .err = platform::Stdio::null(),
  });
  if (!child)
    return fail("Cannot start the local runtime.");
  Result<std::optional<platform::ExitStatus>> status = child->wait_for(kServiceStartLimit);
  if (!status || !*status || !(*status)->success())
    return fail("Cannot start the local runtime.");
  return {};
}

}  // namespace

bool docker_desktop_installed() {
  std::error_code error;
  for (const fs::path& unit : desktop_unit_files()) {
    if (fs::is_regular_file(unit, error))
      return true;
  }
  return false;
}

std::string_view docker_status_text(DockerStatus status) {
  switch (status) {
    case DockerStatus::kNoDocker:
      return "no_docker";
    case DockerStatus::kDockerStopped:
      return "docker_stopped";
    case DockerStatus::kRunning:
      return "running";
    case DockerStatus::kReady:
      return "ready";
  }
  return "docker_stopped";
}

std::vector<fs::path> docker_bin_dirs(std::optional<std::string_view> path,
                                      std::optional<std::string_view> home) {
  std::vector<fs::path> dirs;
  if (path) {
    std::size_t start = 0;
    while (start <= path->size()) {
      std::size_t end = path->find(':', start);
      if (end == std::string_view::npos)
        end = path->size();
      std::string_view entry = path->substr(start, end - start);
      if (!entry.empty() && entry.front() == '/')
        dirs.emplace_back(entry);
      start = end + 1;
    }
  }
  if (home && home->starts_with('/'))
    dirs.push_back(fs::path(*home) / ".docker/bin");
  for (std::string_view fixed : {"/usr/local/bin", "/usr/bin", "/opt/docker-desktop/bin"})
    dirs.push_back(host_path(fixed));
  return dirs;
}

std::optional<fs::path> find_docker_executable() {
  for (const auto& dir : process_docker_dirs()) {
    fs::path candidate = dir / "docker";
    if (is_executable_file(candidate))
      return candidate;
  }
  return std::nullopt;
}

Result<platform::Command> docker_command(const fs::path& docker) {
  std::vector<fs::path> dirs = process_docker_dirs();
  if (docker.has_parent_path())
    dirs.push_back(docker.parent_path());
  std::string path_list;
  for (const auto& dir : dirs) {
    if (dir.string().find(':') != std::string::npos)
      return fail("Cannot prepare the local runtime PATH: a path segment contains \":\".");
    if (!path_list.empty())
      path_list += ':';
    path_list += dir.string();
  }
  return platform::Command{.program = docker.string(), .env = {{"PATH", path_list}}};
}

Result<std::string> check_local_docker_host(std::string_view host) {
  if (host.starts_with("unix:///") || host.starts_with("npipe:////./pipe/"))
    return std::string(host);
  return fail(
      "The container engine points to another computer. Select a local runtime for "
      "installation, or connect to your company server instead.");
}

Result<std::string> resolve_docker_host(const framework::App& app, const fs::path& docker) {
  std::optional<std::string_view> host = env_value("DOCKER_HOST");
  if (!env_value("DOCKER_CONTEXT") && host && is_valid_utf8(*host))
    return check_local_docker_host(*host);

  Result<platform::Command> command = docker_command(docker);
  if (!command)
    return fail(command.error());
  command->args = {"context", "inspect", "--format", "{{json .Endpoints.docker.Host}}"};
  Result<StackOutput> output =
      run_stack_command(app, StackRun{.command = std::move(*command),
                                      .timeout = kContextLimit,
                                      .action = "check the local runtime connection"});
  if (!output)
    return fail(output.error());
  const Result<boost::json::value> answer = json::read_outside_value(output->stdout_bytes);
  if (!answer || !answer->is_string())
    return fail("The local runtime did not provide its connection settings.");
  return check_local_docker_host(answer->as_string());
}

Result<bool> probe_docker_engine(const framework::App& app, const fs::path& docker,
                                 std::chrono::milliseconds limit) {
  Result<std::string> host = resolve_docker_host(app, docker);
  if (!host)
    return fail(host.error());
  Result<platform::Command> command = docker_command(docker);
  if (!command)
    return fail(command.error());
  command->args = {"info", "--format", "{{.ServerVersion}}"};
  command->env["DOCKER_HOST"] = *host;
  command->env["DOCKER_CONTEXT"] = std::nullopt;
  command->in = platform::Stdio::null();
  command->out = platform::Stdio::null();
  command->err = platform::Stdio::null();
  Result<platform::Child> child = platform::start_child(std::move(*command));
  if (!child)
    return fail(check_failure(child.error()));
  // A child still running at the limit is killed with its group when `child` is dropped.
  Result<std::optional<platform::ExitStatus>> status = child->wait_for(limit);
  if (!status)
    return fail(check_failure(status.error()));
  return status->has_value() && (*status)->success();
}

Result<void> ensure_docker_running(const framework::App& app, EngineWait wait) {
  std::optional<fs::path> docker = find_docker_executable();
  if (!docker)
    return fail("Prepare this computer before creating a workspace.");
  Result<bool> answered = probe_docker_engine(app, *docker, wait.probe_limit);
  if (!answered)
    return fail(answered.error());
  if (*answered)
    return {};
  if (!docker_desktop_installed())
    return fail("Cannot locate the local runtime.");
  if (Result<void> started = start_desktop_service(); !started)
    return started;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < wait.limit) {
    answered = probe_docker_engine(app, *docker, wait.probe_limit);
    if (!answered)
      return fail(answered.error());
    if (*answered)
      return {};
    std::this_thread::sleep_for(wait.interval);
  }
  return fail(
      "The local runtime is still starting. Complete any system or Docker Desktop setup "
      "prompts, then retry.");
}

DockerStatus docker_presence(const framework::App& app, bool local_server_answered) {
  std::optional<fs::path> docker = find_docker_executable();
  if (!docker)
    return DockerStatus::kNoDocker;
  if (local_server_answered)
    return DockerStatus::kRunning;
  Result<bool> answered = probe_docker_engine(app, *docker);
  return answered && *answered ? DockerStatus::kReady : DockerStatus::kDockerStopped;
}

std::vector<fs::path> docker_plugin_dirs(const PluginEnvironment& env) {
  std::vector<fs::path> dirs;
  for (std::string_view fixed : {
           "/Applications/Docker.app/Contents/Resources/cli-plugins",
           "/usr/local/lib/docker/cli-plugins",
           "/usr/local/libexec/docker/cli-plugins",
           "/opt/homebrew/lib/docker/cli-plugins",
           "/usr/lib/docker/cli-plugins",
           "/usr/libexec/docker/cli-plugins",
           "/opt/docker-desktop/cli-plugins",
       })
    dirs.push_back(host_path(fixed));
  if (const std::optional<std::string>& home = env.home ? env.home : env.user_profile) {
    dirs.push_back(fs::path(*home) / ".docker/cli-plugins");
    dirs.push_back(fs::path(*home) / "Applications/Docker.app/Contents/Resources/cli-plugins");
  }
  if (env.program_files)
    dirs.push_back(fs::path(*env.program_files) / "Docker/Docker/resources/cli-plugins");
  if (env.local_app_data)
    dirs.push_back(fs::path(*env.local_app_data) / "Programs/DockerDesktop/resources/cli-plugins");
  if (env.docker_config)
    dirs.push_back(fs::path(*env.docker_config) / "cli-plugins");
  return dirs;
}

std::string docker_public_config(const std::vector<fs::path>& plugin_dirs) {
  json::TextWriter writer(json::Layout::kCompact, false);
  writer.begin_object();
  writer.key("auths");
  writer.begin_object();
  for (std::string_view registry : {kImageRegistry, kDockerHubIndex}) {
    writer.key(registry);
    writer.begin_object();
    writer.end_object();
  }
  writer.end_object();
  writer.key("cliPluginsExtraDirs");
  writer.begin_array();
  for (const fs::path& dir : plugin_dirs)
    writer.string(decode_utf8_lossy(dir.native()));
  writer.end_array();
  writer.end_object();
  return std::move(writer).text();
}

Result<fs::path> prepare_docker_public_config(const fs::path& stack_dir) {
  const fs::path folder = stack_dir / "docker-public";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    return fail(system_message(error.value()));
  std::vector<fs::path> present;
  for (fs::path& dir : docker_plugin_dirs(PluginEnvironment{
           .home = env_string("HOME"),
          .user_profile = env_string("USERPROFILE"),
          .program_files = env_string("ProgramFiles"),
          .local_app_data = env_string("LOCALAPPDATA"),
          .docker_config = env_string("DOCKER_CONFIG"),
       })) {
    if (fs::is_directory(dir, error))
      present.push_back(std::move(dir));
  }
  if (Result<void> written =
          replace_file_durably(folder / "config.json", docker_public_config(present));
      !written)
    return fail(written.error());
  return folder;
}

}  // namespace tellune::local_stack
