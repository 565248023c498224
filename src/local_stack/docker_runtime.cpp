#include "src/local_stack/docker_runtime.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace tellune::local_stack {
namespace {

using namespace std::chrono_literals;

// The folders where the container desktop keeps its own copy of the tool.
constexpr std::string_view kDesktopBinDir = "/opt/docker-desktop/bin";
constexpr auto kContextLimit = 15s;

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string_view(value);
}

std::vector<std::filesystem::path> process_docker_dirs() {
  return docker_bin_dirs(env_value("PATH"), env_value("HOME"));
}

bool is_executable_file(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

// The tool with the docker folders, and its own folder last, on the child's PATH.
Result<platform::Command> docker_command(const std::filesystem::path& docker) {
  std::vector<std::filesystem::path> dirs = process_docker_dirs();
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

Error check_failure(const Error& cause) {
  return Error{"Cannot check the local runtime: " + cause.message, std::nullopt};
}

}  // namespace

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

std::vector<std::filesystem::path> docker_bin_dirs(std::optional<std::string_view> path,
                                                   std::optional<std::string_view> home) {
  std::vector<std::filesystem::path> dirs;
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
  if (home)
    dirs.push_back(std::filesystem::path(*home) / ".docker/bin");
  dirs.emplace_back(kDesktopBinDir);
  return dirs;
}

std::optional<std::filesystem::path> find_docker_executable() {
  for (const auto& dir : process_docker_dirs()) {
    std::filesystem::path candidate = dir / "docker";
    if (is_executable_file(candidate))
      return candidate;
  }
  return std::nullopt;
}

Result<std::string> check_local_docker_host(std::string_view host) {
  if (host.starts_with("unix:///") || host.starts_with("npipe:////./pipe/"))
    return std::string(host);
  return fail(
      "The container engine points to another computer. Select a local runtime for "
      "installation, or connect to your company server instead.");
}

Result<std::string> resolve_docker_host(const std::filesystem::path& docker) {
  std::optional<std::string_view> host = env_value("DOCKER_HOST");
  if (!env_value("DOCKER_CONTEXT") && host && is_valid_utf8(*host))
    return check_local_docker_host(*host);

  Result<platform::Command> command = docker_command(docker);
  if (!command)
    return fail(command.error());
  command->args = {"context", "inspect", "--format", "{{json .Endpoints.docker.Host}}"};
  command->in = platform::Stdio::null();
  command->out = platform::Stdio::pipe();
  command->err = platform::Stdio::pipe();
  Result<platform::Child> child = platform::start_child(std::move(*command));
  if (!child)
    return fail("Cannot check the local runtime connection: " + child.error().message);
  constexpr platform::OutputCap kCap{.bytes = 64 * 1024};
  Result<platform::RunOutcome> outcome = child->run_to_end(kCap, kCap, kContextLimit);
  if (!outcome)
    return fail("Cannot check the local runtime connection: " + outcome.error().message);
  if (!outcome->status)
    return fail("Cannot check the local runtime connection: it did not answer in time.");
  if (!outcome->status->success())
    return fail("Cannot check the local runtime connection: the command failed.");

  boost::system::error_code error;
  boost::json::value answer = boost::json::parse(outcome->out.bytes, error);
  if (error || !answer.is_string())
    return fail("The local runtime did not provide its connection settings.");
  return check_local_docker_host(answer.as_string());
}

Result<bool> probe_docker_engine(const std::filesystem::path& docker,
                                 std::chrono::milliseconds limit) {
  Result<std::string> host = resolve_docker_host(docker);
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

DockerStatus local_runtime_status(bool local_server_answered) {
  std::optional<std::filesystem::path> docker = find_docker_executable();
  if (!docker)
    return DockerStatus::kNoDocker;
  if (local_server_answered)
    return DockerStatus::kRunning;
  Result<bool> answered = probe_docker_engine(*docker);
  return answered && *answered ? DockerStatus::kReady : DockerStatus::kDockerStopped;
}

}  // namespace tellune::local_stack
