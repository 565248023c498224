#pragma once

// The process behind one agent session: the coding agent's stdio adapter run by the private
// runtime's Node.js. Its standard output goes line by line into the session's `AgentOutput`,
// the end of its standard error with it, and a waiter records its exit code. The adapter runs
// in a unit of its own, so a stop ends it together with everything it started, at once and
// without a grace period; so does the end of the application.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "base/async/async_mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/stop_signal.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "src/agents/agent_output.hpp"
#include "src/agents/coding_runtime.hpp"

namespace tellune::agents {

// The adapter's standard input; concurrent writers take turns, so lines never interleave.
// Held by a shared_ptr: a line being written keeps it alive.
class AdapterInput : public std::enable_shared_from_this<AdapterInput> {
 public:
  AdapterInput(boost::asio::any_io_executor executor, platform::UniqueFd fd);

  // Writes `text` followed by one line feed, or "The agent is not listening: {err}" (io) with
  // the system's description. A caller cancelled while it waits for its turn writes nothing;
  // once its line has begun, the line is written to its end and only the caller stops
  // waiting, since a line cut short would run into the next one the adapter reads.
  boost::asio::awaitable<Result<void>> write_line(std::string text);

 private:
  static boost::asio::awaitable<void> write_whole(std::shared_ptr<AdapterInput> self,
                                                  async::AsyncMutex::Guard turn, std::string line,
                                                  async::OneshotSender<Result<void>> written);

  async::AsyncMutex writer_;
  boost::asio::posix::stream_descriptor pipe_;
};

// A started adapter as its session holds it. Firing `stop`, or dropping it, ends the adapter.
struct AdapterProcess {
  async::OneshotSender<std::monostate> stop;
  std::shared_ptr<AgentOutput> output;
  std::shared_ptr<AdapterInput> input;
  // Set once the adapter and everything it started have ended.
  std::shared_ptr<async::StopSignal> ended;
};

// Node.js with the agent's adapter entry script as its one argument, working in `folder`, with
// the runtime's Node.js folder first on `PATH` (the inherited `PATH` stays when that cannot be
// formed) and the agent path variables CLAUDE_CODE_EXECUTABLE and CODEX_PATH removed; all three
// streams piped.
platform::Command adapter_command(const CodingRuntime& runtime, AgentId agent,
                                  const std::filesystem::path& folder);

// Starts the adapter and its three tasks on `executor`: the output reader, the error reader
// and the exit waiter, which ends the adapter's whole unit as soon as the adapter exits or the
// stop comes (a helper it left behind holding its output included), then sets the exit code
// once both readers are done (so a read that sees the exit code has seen the last line).
// Fails with "The command could not start: {err}" (io).
Result<AdapterProcess> spawn_agent_adapter(boost::asio::any_io_executor executor,
                                           const CodingRuntime& runtime, AgentId agent,
                                           const std::filesystem::path& folder);

}  // namespace tellune::agents
