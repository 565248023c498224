#include "src/agents/agent_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <vector>

#include "base/async/race.hpp"
#include "base/async/stop_signal.hpp"
#include "base/text.hpp"
#include "platform/async_process.hpp"
#include "src/agents/pipe_lines.hpp"

namespace tellune::agents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Told by each reader when its stream has ended.
struct ReadersDone {
  async::StopSignal output;
  async::StopSignal errors;
};

asio::awaitable<void> read_agent_output(PipeLines stream, std::shared_ptr<AgentOutput> output,
                                        std::shared_ptr<ReadersDone> done) {
  while (true) {
    auto line = co_await stream.read_line(kMaxOutputLine + 1);
    if (!line || line->empty())
      break;
    if (line->ends_with('\n'))
      line->pop_back();
    // No line feed within the limit: the rest of this stream is not relayed.
    if (line->size() > kMaxOutputLine)
      break;
    if (is_valid_utf8(*line))
      output->push_line(std::move(*line));
  }
  done->output.stop();
}

asio::awaitable<void> read_agent_errors(platform::AsyncPipe stream,
                                        std::shared_ptr<AgentOutput> output,
                                        std::shared_ptr<ReadersDone> done) {
  std::vector<char> chunk(kErrorChunkBytes);
  while (true) {
    auto got = co_await stream.read_some(chunk);
    if (!got || *got == 0)
      break;
    output->append_error_tail(std::string_view(chunk.data(), *got));
  }
  done->errors.stop();
}

// A stopped adapter ends with code 1; one ended by a signal of another reports 128 + the
// signal, as a shell would.
std::int32_t exit_code_of(const Result<platform::ExitStatus>& status, bool stopped) {
  if (!status)
    return -1;
  if (status->code)
    return *status->code;
  return stopped ? 1 : 128 + status->signal;
}

asio::awaitable<void> wait_agent_exit(platform::Child child,
                                      async::OneshotReceiver<std::monostate> stop,
                                      std::shared_ptr<AgentOutput> output,
                                      std::shared_ptr<ReadersDone> done,
                                      std::shared_ptr<async::StopSignal> gone) {
  platform::AsyncChild adapter(co_await asio::this_coro::executor, std::move(child));
  // A stop fired or dropped unsent both end the wait on the second side.
  auto ended = co_await async::race(adapter.wait(), stop.receive());
  const bool stopped = ended.index() == 1;
  // The whole unit ends here, whichever came first: a helper the adapter started and left
  // behind may hold its output open, and the readers reach the end of their streams only once
  // nothing of the unit is left to write to them.
  adapter.child().kill_group();
  std::optional<Result<platform::ExitStatus>> status;
  if (stopped)
    status = co_await adapter.wait();
  else
    status = std::get<0>(std::move(ended));
  co_await done->output.wait();
  co_await done->errors.wait();
  // Dropped before the end is told, so that the unit itself is gone by then.
  { platform::Child left = std::move(adapter.child()); }
  output->set_exit(exit_code_of(*status, stopped));
  gone->stop();
}

}  // namespace

AdapterInput::AdapterInput(asio::any_io_executor executor, platform::UniqueFd fd)
    : pipe_(executor) {
  if (fd)
    pipe_.assign(fd.release());
}

asio::awaitable<Result<void>> AdapterInput::write_line(std::string text) {
  async::AsyncMutex::Guard turn = co_await writer_.lock();
  text.push_back('\n');
  auto written = async::oneshot<Result<void>>();
  // Detached, so the caller's cancellation never reaches the write.
  asio::co_spawn(
      pipe_.get_executor(),
      write_whole(shared_from_this(), std::move(turn), std::move(text), std::move(written.first)),
      asio::detached);
  std::optional<Result<void>> outcome = co_await written.second.receive();
  // No outcome: the write was dropped unfinished, as at the end of the application.
  if (!outcome)
    co_return fail(ErrorKind::kIo, "The agent is not listening.");
  co_return std::move(*outcome);
}

asio::awaitable<void> AdapterInput::write_whole(std::shared_ptr<AdapterInput> self,
                                                async::AsyncMutex::Guard turn, std::string line,
                                                async::OneshotSender<Result<void>> written) {
  boost::system::error_code error;
  if (!self->pipe_.is_open())
    error = asio::error::bad_descriptor;
  else
    co_await asio::async_write(self->pipe_, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, error));
  turn.unlock();
  // A pipe has no buffer of ours to flush: a whole write is a delivered line.
  if (error)
    std::move(written).send(fail(ErrorKind::kIo, "The agent is not listening: " + error.message()));
  else
    std::move(written).send(Result<void>{});
}

platform::Command adapter_command(const CodingRuntime& runtime, AgentId agent,
                                  const fs::path& folder) {
  Result<platform::Command> node = runtime_node_command(runtime);
  platform::Command command =
      node ? std::move(*node) : platform::Command{.program = runtime.node.native()};
  command.args = {adapter_entry_script(runtime, agent).native()};
  command.working_dir = folder;
  command.env["CLAUDE_CODE_EXECUTABLE"] = std::nullopt;
  command.env["CODEX_PATH"] = std::nullopt;
  command.in = platform::Stdio::pipe();
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::pipe();
  return command;
}

Result<AdapterProcess> spawn_agent_adapter(asio::any_io_executor executor,
                                           const CodingRuntime& runtime, AgentId agent,
                                           const fs::path& folder) {
  Result<platform::Child> started = platform::start_child(adapter_command(runtime, agent, folder));
  if (!started)
    return fail(ErrorKind::kIo, started.error().message);
  platform::UniqueFd in = started->take_stdin();
  platform::UniqueFd out = started->take_stdout();
  platform::UniqueFd err = started->take_stderr();

  auto output = std::make_shared<AgentOutput>();
  auto done = std::make_shared<ReadersDone>();
  auto [stop, stopped] = async::oneshot<std::monostate>();
  auto ended = std::make_shared<async::StopSignal>();
  asio::co_spawn(
      executor,
      read_agent_output(PipeLines(platform::AsyncPipe(executor, std::move(out))), output, done),
      asio::detached);
  asio::co_spawn(executor,
                 read_agent_errors(platform::AsyncPipe(executor, std::move(err)), output, done),
                 asio::detached);
  asio::co_spawn(executor,
                 wait_agent_exit(std::move(*started), std::move(stopped), output, done, ended),
                 asio::detached);
  return AdapterProcess{
      .stop = std::move(stop),
      .output = std::move(output),
      .input = std::make_shared<AdapterInput>(executor, std::move(in)),
      .ended = std::move(ended),
  };
}

}  // namespace tellune::agents
