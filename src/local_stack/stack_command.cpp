#include "src/local_stack/stack_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/text.hpp"
#include "platform/async_process.hpp"
#include "src/app/app_services.hpp"
#include "src/local_stack/docker_failure.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr platform::OutputCap kKeptTail{.bytes = kKeptOutputBytes,
                                        .keep = platform::OutputCap::Keep::kTail};

std::string too_long(std::string_view action) {
  return "It took too long to " + std::string(action) +
         ". Check your connection and choose Retry. Your workspace data is kept.";
}

}  // namespace

std::string compose_project_name(std::string_view instance_id) {
  if (instance_id == kLegacyInstanceId)
    return "morvik-local";
  return "morvik-" + std::string(instance_id);
}

Result<platform::Command> build_compose_command(const framework::App& app,
                                                const std::filesystem::path& docker,
                                                const std::filesystem::path& stack_dir,
                                                std::string_view instance_id,
                                                std::string_view compose_file) {
  Result<platform::Command> command = docker_command(docker);
  if (!command)
    return fail(command.error());
  Result<std::filesystem::path> config = prepare_docker_public_config(stack_dir);
  if (!config)
    return fail(config.error());
  command->env["DOCKER_AUTH_CONFIG"] = std::nullopt;
  Result<std::string> host = resolve_docker_host(app, docker);
  if (!host)
    return fail(host.error());
  command->env["DOCKER_HOST"] = *host;
  command->env["DOCKER_CONTEXT"] = std::nullopt;
  command->working_dir = stack_dir;
  command->args = {"--config",
                   config->string(),
                   "compose",
                   "--project-name",
                   compose_project_name(instance_id),
                   "--file",
                   std::string(compose_file),
                   "--file",
                   "docker-compose.desktop.yml"};
  return command;
}

asio::awaitable<Result<StackOutput>> capture_stack_output(framework::App app, StackRun run) {
  run.command.in = platform::Stdio::null();
  run.command.out = platform::Stdio::pipe();
  run.command.err = platform::Stdio::pipe();
  Result<platform::Child> started = platform::start_child(std::move(run.command));
  if (!started)
    co_return fail(full_sentence("Cannot " + run.action + ": " + started.error().message));
  // Dropping the child at the end of this run ends its whole process group.
  platform::AsyncChild child(co_await asio::this_coro::executor, std::move(*started));

  platform::OnChunk on_err_chunk;
  ProgressThrottle throttle(Clock::now());
  if (run.progress) {
    on_err_chunk = [&](const platform::OutputBuffer& kept) {
      if (!throttle.due(Clock::now()))
        return;
      run.progress->sink(Progress{.step = run.progress->step,
                                  .detail = pull_progress_text(decode_utf8_lossy(kept.bytes()))});
    };
  }
  Result<platform::RunOutcome> outcome =
      co_await child.run_to_end(kKeptTail, kKeptTail, run.timeout, on_err_chunk);
  if (!outcome)
    co_return fail(outcome.error());
  if (!outcome->status)
    co_return fail(too_long(run.action));
  for (const platform::StreamOutput* stream : {&outcome->out, &outcome->err}) {
    if (stream->error)
      co_return fail(stream->error->message());
  }
  if (!outcome->status->success()) {
    co_return fail(classify_docker_failure(app, run.action, decode_utf8_lossy(outcome->err.bytes),
                                           outcome->status->code));
  }
  co_return StackOutput{std::move(outcome->out.bytes), std::move(outcome->err.bytes)};
}

Result<StackOutput> run_stack_command(const framework::App& app, StackRun run) {
  return asio::co_spawn(app::runtime_of(app).executor(), capture_stack_output(app, std::move(run)),
                        asio::use_future)
      .get();
}

std::optional<std::string> pull_progress_text(std::string_view output) {
  while (!output.empty()) {
    const std::size_t start = output.rfind('\n', output.size() - 1);
    std::string_view line = start == std::string_view::npos ? output : output.substr(start + 1);
    output = start == std::string_view::npos ? std::string_view() : output.substr(0, start);
    line = trim_white_space(line);
    if (line.empty())
      continue;
    if (contains_any(line, {"Download complete", "Pull complete", "Pulled"}))
      return "A component has finished downloading.";
    if (contains_any(line, {"Downloading"}))
      return "Downloading Tellune components\u2026";
    if (contains_any(line, {"Extracting"}))
      return "Unpacking Tellune components\u2026";
    if (contains_any(line, {"Pulling", "Waiting"}))
      return "Preparing component downloads\u2026";
    return std::nullopt;
  }
  return std::nullopt;
}

ProgressThrottle::ProgressThrottle(Clock::time_point start, std::chrono::milliseconds interval)
    : interval_(interval), last_(start - interval) {}

bool ProgressThrottle::due(Clock::time_point now) {
  if (now - last_ < interval_)
    return false;
  last_ = now;
  return true;
}

}  // namespace tellune::local_stack
