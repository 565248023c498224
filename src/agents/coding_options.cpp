#include "src/agents/coding_options.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <system_error>

#include "base/json/outside_value.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/agents/local_agents.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"

namespace tellune::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// -- What the tools answer ------------------------------------------------------------------

struct CodexEffort {
  std::string reasoning_effort;
};
constexpr std::array<json::KeyName, 1> kCodexEffortKeys{{{"reasoning_effort", "reasoningEffort"}}};
BOOST_DESCRIBE_STRUCT(CodexEffort, (), (reasoning_effort))
TELLUNE_JSON_RECORD(CodexEffort, .keys = kCodexEffortKeys)

struct CodexModel {
  std::string model;
  std::string display_name;
  std::string default_reasoning_effort;
  bool is_default = false;
  std::vector<CodexEffort> supported_reasoning_efforts;
};
constexpr std::array<json::KeyName, 4> kCodexModelKeys{{
    {"display_name", "displayName"},
    {"default_reasoning_effort", "defaultReasoningEffort"},
    {"is_default", "isDefault"},
    {"supported_reasoning_efforts", "supportedReasoningEfforts"},
}};
BOOST_DESCRIBE_STRUCT(CodexModel, (),
                      (model, display_name, default_reasoning_effort, is_default,
                       supported_reasoning_efforts))
TELLUNE_JSON_RECORD(CodexModel, .keys = kCodexModelKeys)

struct CodexModels {
  std::vector<CodexModel> data;
};
BOOST_DESCRIBE_STRUCT(CodexModels, (), (data))
TELLUNE_JSON_RECORD(CodexModels)

// Entries are read one by one: a choice first, else a group of choices.
struct ConfigOption {
  std::string current_value;
  std::vector<boost::json::value> options;
};
constexpr std::array<json::KeyName, 1> kConfigOptionKeys{{{"current_value", "currentValue"}}};
BOOST_DESCRIBE_STRUCT(ConfigOption, (), (current_value, options))
TELLUNE_JSON_RECORD(ConfigOption, .keys = kConfigOptionKeys)

struct ChoiceGroup {
  std::vector<Choice> options;
};
BOOST_DESCRIBE_STRUCT(ChoiceGroup, (), (options))
TELLUNE_JSON_RECORD(ChoiceGroup)

constexpr std::string_view kUnusable =
    "The coding agent did not provide usable model choices. Check its sign-in in Settings and "
    "refresh.";

// -- The check ------------------------------------------------------------------------------

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool bounded(std::string_view text) {
  return !text.empty() && text.size() <= kMaxChoiceBytes;
}

bool usable_value(std::string_view text) {
  if (!bounded(text))
    return false;
  for (char32_t c : code_points(text)) {
    if (is_control(c) || is_white_space(c))
      return false;
  }
  return true;
}

bool usable_name(std::string_view text) {
  if (!bounded(text))
    return false;
  for (char32_t c : code_points(text)) {
    if (is_control(c))
      return false;
  }
  return true;
}

bool usable_choice(const Choice& choice) {
  return usable_value(choice.value) && usable_name(choice.name);
}

bool usable_current(const std::optional<std::string>& current) {
  return !current || usable_value(*current);
}

// A string member of an object, or none.
std::optional<std::string> string_member(const boost::json::value* object, std::string_view key) {
  if (object == nullptr || !object->is_object())
    return std::nullopt;
  const boost::json::value* member = object->as_object().if_contains(key);
  if (member == nullptr || !member->is_string())
    return std::nullopt;
  return std::string(member->as_string());
}

std::vector<ModelChoice> codex_model_choices(const std::vector<CodexModel>& models) {
  std::vector<ModelChoice> choices;
  for (const CodexModel& model : models) {
    ModelChoice choice{.value = model.model, .name = model.display_name, .efforts = {}};
    for (const CodexEffort& effort : model.supported_reasoning_efforts)
      choice.efforts.push_back({.value = effort.reasoning_effort, .name = effort.reasoning_effort});
    choices.push_back(std::move(choice));
  }
  return choices;
}

// -- The conversation ---------------------------------------------------------------------

// Whether `id` is a JSON number written as the whole number `expected` (1, not 1.0 or "1").
bool is_reply_id(const boost::json::value& id, std::int64_t expected) {
  if (id.is_int64())
    return id.as_int64() == expected;
  if (id.is_uint64())
    return id.as_uint64() == static_cast<std::uint64_t>(expected);
  return false;
}

// A request's parameters, written as the JSON the tools document.
boost::json::object params(std::string_view literal) {
  return boost::json::parse(literal).as_object();
}

// -- The command --------------------------------------------------------------------------

// The tool's command, working in `folder`, with the runtime's own agent paths taken out of the
// environment the tool inherits.
Result<platform::Command> settings_tool_command(const CodingRuntime& runtime, AgentId id,
                                                const fs::path& folder) {
  platform::Command command;
  if (id == AgentId::kCodex) {
    Result<AgentCommand> codex = runtime_agent_command(runtime, id);
    if (!codex)
      return fail(codex.error());
    command.program = codex->program.native();
    command.args = std::move(codex->args);
    command.args.push_back("app-server");
  } else {
    Result<platform::Command> node = runtime_node_command(runtime);
    if (!node)
      return fail(node.error());
    command = std::move(*node);
    command.args = {adapter_entry_script(runtime, id).native()};
  }
  command.working_dir = folder;
  command.env["CLAUDE_CODE_EXECUTABLE"] = std::nullopt;
  command.env["CODEX_PATH"] = std::nullopt;
  command.in = platform::Stdio::pipe();
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::null();
  return command;
}

// Steps 4 to 9 of a call with its folder made: a message, or the choices.
asio::awaitable<Result<AgentOptions>> ask_tool(const CodingRuntime& runtime, AgentId id,
                                               const fs::path& folder,
                                               const AgentToolLimits& limits) {
  if (!is_valid_utf8(folder.native()))
    co_return fail("The settings directory is not a valid text path.");
  Result<platform::Command> command = settings_tool_command(runtime, id, folder);
  if (!command)
    co_return fail(command.error());
  Result<platform::Child> started = platform::start_child(std::move(*command));
  if (!started)
    co_return fail(started.error().message);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  platform::UniqueFd in = started->take_stdin();
  platform::UniqueFd out = started->take_stdout();
  platform::AsyncChild tool(executor, std::move(*started));
  if (!in || !out) {
    tool.child().kill_group();
    co_return fail(!in ? "The coding agent provided no input pipe."
                       : "The coding agent provided no output pipe.");
  }
  SettingsInput input(executor, in.release());
  PipeLines output(platform::AsyncPipe(executor, std::move(out)));

  asio::steady_timer conversation_limit(executor, limits.options_conversation);
  auto talked = co_await (probe_agent_options(id, input, output, folder.native()) ||
                          conversation_limit.async_wait(asio::use_awaitable));
  Result<AgentOptions> options =
      talked.index() == 0 ? std::get<0>(std::move(talked))
                          : fail("The coding agent took too long to return its settings.");

  // The tool is always stopped by us, also after a good answer.
  tool.child().kill_group();
  asio::steady_timer exit_limit(executor, limits.options_exit);
  auto exited = co_await (tool.wait() || exit_limit.async_wait(asio::use_awaitable));
  const bool closed = exited.index() == 0 && std::get<0>(exited).has_value();
  if (options && !closed)
    co_return fail("The coding settings process could not be closed.");
  co_return options;
}

}  // namespace

// -- Choices ------------------------------------------------------------------------------

Result<AgentOptions> check_agent_options(AgentOptions options) {
  bool usable = !options.models.empty() && options.models.size() <= kMaxModels &&
                usable_current(options.current_model) && usable_current(options.current_effort);
  for (const ModelChoice& model : options.models) {
    usable = usable && usable_value(model.value) && usable_name(model.name) &&
             model.efforts.size() <= kMaxEfforts;
    for (const Choice& effort : model.efforts)
      usable = usable && usable_choice(effort);
  }
  if (!usable)
    return fail(std::string(kUnusable));
  return options;
}

Result<ConfigOptionChoices> find_config_option(const boost::json::value& session,
                                               std::string_view category) {
  ConfigOptionChoices found;
  const boost::json::value* options =
      session.is_object() ? session.as_object().if_contains("configOptions") : nullptr;
  if (options == nullptr || !options->is_array())
    return found;
  for (const boost::json::value& element : options->as_array()) {
    if (string_member(&element, "category") != category)
      continue;
    constexpr std::string_view kInvalid = "The coding agent returned invalid model settings.";
    Result<ConfigOption> option = json::from_value<ConfigOption>(element);
    if (!option)
      return fail(std::string(kInvalid));
    found.current = std::move(option->current_value);
    for (const boost::json::value& entry : option->options) {
      if (Result<Choice> choice = json::from_value<Choice>(entry)) {
        found.choices.push_back(std::move(*choice));
      } else if (Result<ChoiceGroup> group = json::from_value<ChoiceGroup>(entry)) {
        found.choices.insert(found.choices.end(), group->options.begin(), group->options.end());
      } else {
        return fail(std::string(kInvalid));
      }
    }
    return found;
  }
  return found;
}

Result<AgentOptions> codex_agent_options(const boost::json::value& models,
                                         const boost::json::value& config) {
  Result<CodexModels> read = json::from_value<CodexModels>(models);
  if (!read)
    return fail("Codex returned invalid model settings.");
  const boost::json::value* configured =
      config.is_object() ? config.as_object().if_contains("config") : nullptr;

  std::optional<std::string> current_model = string_member(configured, "model");
  if (!current_model) {
    for (const CodexModel& model : read->data) {
      if (model.is_default) {
        current_model = model.model;
        break;
      }
    }
  }
  std::optional<std::string> current_effort = string_member(configured, "model_reasoning_effort");
  if (!current_effort && current_model) {
    for (const CodexModel& model : read->data) {
      if (model.model == *current_model) {
        current_effort = model.default_reasoning_effort;
        break;
      }
    }
  }
  return check_agent_options(AgentOptions{.models = codex_model_choices(read->data),
                                          .current_model = std::move(current_model),
                                          .current_effort = std::move(current_effort)});
}

Result<AgentOptions> claude_agent_options(const boost::json::value& session) {
  Result<ConfigOptionChoices> models = find_config_option(session, "model");
  if (!models)
    return fail(models.error());
  Result<ConfigOptionChoices> efforts = find_config_option(session, "thought_level");
  if (!efforts)
    return fail(efforts.error());
  AgentOptions options{.models = {},
                       .current_model = std::move(models->current),
                       .current_effort = std::move(efforts->current)};
  for (Choice& model : models->choices)
    options.models.push_back(ModelChoice{.value = std::move(model.value),
                                         .name = std::move(model.name),
                                         .efforts = efforts->choices});
  return check_agent_options(std::move(options));
}

// -- The conversation ---------------------------------------------------------------------

std::string settings_request_line(std::int64_t id, std::string_view method,
                                  const boost::json::object& params) {
  boost::json::object request;
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  // Free-form objects are written with their members in byte order, nested ones included.
  return json::write(boost::json::value(request)) + "\n";
}

asio::awaitable<Result<boost::json::value>> send_settings_request(
    SettingsInput& input, PipeLines& output, std::int64_t id, std::string_view method,
    const boost::json::object& params) {
  const std::string request = settings_request_line(id, method, params);
  boost::system::error_code written;
  co_await asio::async_write(input, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, written));
  // The pipe has no buffer of ours to flush: a whole write is a delivered request.
  if (written)
    co_return fail("The coding agent stopped before returning its settings.");

  for (int read = 0; read < kMaxSettingsLines; ++read) {
    auto line = co_await output.read_line(kMaxSettingsLine + 1);
    if (!line)
      co_return fail("Could not read the coding agent's settings.");
    if (line->empty() || line->size() > kMaxSettingsLine)
      co_return fail("The coding agent did not return bounded settings.");
    const Result<boost::json::value> parsed = json::read_outside_value(*line);
    if (!parsed)
      co_return fail("The coding agent returned unreadable settings.");
    const boost::json::value& message = *parsed;
    if (!message.is_object())
      continue;
    const boost::json::object& members = message.as_object();
    if (string_member(&message, "method") == "session/request_permission")
      co_return fail("The settings check unexpectedly requested tool access and was stopped.");
    const boost::json::value* reply_id = members.if_contains("id");
    if (reply_id == nullptr || !is_reply_id(*reply_id, id))
      continue;
    if (members.contains("error"))
      co_return fail(
          "The coding agent could not provide settings. Check its sign-in in Settings and "
          "refresh.");
    const boost::json::value* result = members.if_contains("result");
    if (result == nullptr)
      co_return fail("The coding agent returned no settings.");
    co_return *result;
  }
  co_return fail("The coding agent sent too many messages while checking its settings.");
}

asio::awaitable<Result<AgentOptions>> probe_agent_options(AgentId id, SettingsInput& input,
                                                          PipeLines& output,
                                                          std::string settings_folder) {
  if (id == AgentId::kCodex) {
    if (auto started = co_await send_settings_request(
            input, output, 1, "initialize",
            params(R"({"capabilities":{"experimentalApi":true},)"
                   R"("clientInfo":{"name":"morvik-settings","version":"1"}})"));
        !started)
      co_return fail(started.error());
    Result<boost::json::value> models = co_await send_settings_request(
        input, output, 2, "model/list", params(R"({"includeHidden":false,"limit":100})"));
    if (!models)
      co_return fail(models.error());
    Result<boost::json::value> config = co_await send_settings_request(
        input, output, 3, "config/read", params(R"({"includeLayers":false})"));
    if (!config)
      co_return fail(config.error());
    co_return codex_agent_options(*models, *config);
  }
  if (auto started = co_await send_settings_request(
          input, output, 1, "initialize",
          params(R"({"clientCapabilities":{},)"
                 R"("clientInfo":{"name":"morvik-settings","version":"1"},"protocolVersion":1})"));
      !started)
    co_return fail(started.error());
  // The session loads nothing of the person's: no settings sources, plugins, tools or servers.
  boost::json::object session_params =
      params(R"({"_meta":{"claudeCode":{"options":{"mcpServers":{},"persistSession":false,)"
             R"("plugins":[],"settingSources":[],"tools":[]}}},"mcpServers":[]})");
  session_params["cwd"] = settings_folder;
  Result<boost::json::value> session =
      co_await send_settings_request(input, output, 2, "session/new", session_params);
  if (!session)
    co_return fail(session.error());
  co_return claude_agent_options(*session);
}

// -- The console command ------------------------------------------------------------------

asio::awaitable<Result<AgentOptions>> local_agent_options(framework::App app, AgentId id) {
  Result<CodingRuntime> runtime = co_await ensure_coding_runtime(app);
  if (!runtime)
    co_return fail(runtime.error());
  Result<fs::path> data = app.data_dir();
  if (!data)
    co_return fail(data.error());
  Result<Uuid> uuid = Uuid::new_v4();
  if (!uuid)
    co_return fail(uuid.error());
  const fs::path folder = *data / (std::string(kSettingsFolderPrefix) + uuid->to_string());
  auto make = [folder]() -> Result<void> {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
      return fail(error.message());
    return {};
  };
  if (Result<void> made = co_await app::run_blocking_job(app, std::move(make)); !made)
    co_return fail(made.error());

  Result<AgentOptions> options = co_await ask_tool(*runtime, id, folder, agent_tool_limits(app));

  auto remove = [folder]() -> Result<void> {
    std::error_code error;
    fs::remove_all(folder, error);
    if (error)
      return fail(error.message());
    return {};
  };
  const Result<void> removed = co_await app::run_blocking_job(app, std::move(remove));
  if (options && !removed)
    co_return fail("Could not remove the temporary coding settings directory.");
  co_return options;
}

}  // namespace tellune::agents
