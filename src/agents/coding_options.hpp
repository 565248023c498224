#pragma once

// Which models and reasoning efforts a local coding agent offers, and which it uses now. The
// agent tool of the private coding runtime is asked afresh on every call: it is started in an
// empty temporary settings folder, a short JSON-RPC conversation is held with it over its
// standard streams, and it is stopped and its folder removed before the reply.
//
// The tools describe their choices differently: Codex's app server answers `model/list` and
// `config/read`, the Claude Code adapter answers `session/new` with config options. Both become
// one `AgentOptions`, checked before it leaves the application, so the console can show the
// texts as they are.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/async_process.hpp"
#include "src/agents/coding_runtime.hpp"
#include "src/agents/pipe_lines.hpp"

namespace tellune::agents {

// -- Choices ------------------------------------------------------------------------------

// One model or effort: the identifier the tool knows it by, and the name shown.
struct Choice {
  std::string value;
  std::string name;

  friend bool operator==(const Choice&, const Choice&) = default;
};
BOOST_DESCRIBE_STRUCT(Choice, (), (value, name))
TELLUNE_JSON_RECORD(Choice)

struct ModelChoice {
  std::string value;
  std::string name;
  std::vector<Choice> efforts;

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};
BOOST_DESCRIBE_STRUCT(ModelChoice, (), (value, name, efforts))
TELLUNE_JSON_RECORD(ModelChoice)

// What the console receives.
struct AgentOptions {
  std::vector<ModelChoice> models;
  std::optional<std::string> current_model;
  std::optional<std::string> current_effort;

  friend bool operator==(const AgentOptions&, const AgentOptions&) = default;
};
BOOST_DESCRIBE_STRUCT(AgentOptions, (), (models, current_model, current_effort))
TELLUNE_JSON_RECORD(AgentOptions)

// Limits of the check.
inline constexpr std::size_t kMaxModels = 128;
inline constexpr std::size_t kMaxEfforts = 16;
inline constexpr std::size_t kMaxChoiceBytes = 256;

// The record unchanged, or "The coding agent did not provide usable model choices. Check its
// sign-in in Settings and refresh." when a count or a text is out of bounds: 1 to 128 models, at
// most 16 efforts each, texts of 1 to 256 bytes, identifiers without white space or control
// characters, names without control characters.
Result<AgentOptions> check_agent_options(AgentOptions options);

// A config option of the Claude Code adapter's session answer.
struct ConfigOptionChoices {
  std::optional<std::string> current;
  std::vector<Choice> choices;
};

// The first option of `category` in the session answer's `configOptions`, its groups of choices
// flattened; no current value and no choices when there is none.
Result<ConfigOptionChoices> find_config_option(const boost::json::value& session,
                                               std::string_view category);

// Codex: the results of `model/list` and `config/read`.
Result<AgentOptions> codex_agent_options(const boost::json::value& models,
                                         const boost::json::value& config);

// Claude Code: the result of `session/new`.
Result<AgentOptions> claude_agent_options(const boost::json::value& session);

// -- The conversation ---------------------------------------------------------------------

// Longest line of the tool's output, its line feed included.
inline constexpr std::size_t kMaxSettingsLine = 1'048'576;
// Lines read while waiting for one reply.
inline constexpr int kMaxSettingsLines = 256;
// The tool's input.
using SettingsInput = boost::asio::posix::stream_descriptor;

// The compact request line, members in byte order, with its line feed.
std::string settings_request_line(std::int64_t id, std::string_view method,
                                  const boost::json::object& params);

// Sends one request and gives its reply's `result` (null included), skipping notifications,
// the tool's own requests and replies to other ids, or a message for the person.
boost::asio::awaitable<Result<boost::json::value>> send_settings_request(
    SettingsInput& input, PipeLines& output, std::int64_t id, std::string_view method,
    const boost::json::object& params);

// The whole script for the tool: Codex `initialize`, `model/list`, `config/read`; Claude Code
// `initialize`, `session/new` in `settings_folder`.
boost::asio::awaitable<Result<AgentOptions>> probe_agent_options(AgentId id, SettingsInput& input,
                                                                 PipeLines& output,
                                                                 std::string settings_folder);

// -- The console command ------------------------------------------------------------------

// Prefix of the temporary settings folders in the application's data folder.
inline constexpr std::string_view kSettingsFolderPrefix = "coding-options-";

// Asks the runtime's tool (installed first when needed) for its choices.
boost::asio::awaitable<Result<AgentOptions>> local_agent_options(framework::App app, AgentId id);

}  // namespace tellune::agents
