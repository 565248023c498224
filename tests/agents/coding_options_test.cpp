// Model and effort choices: reading the tools' answers and checking the result, and the whole
// settings conversation with a fake JSON-RPC peer run by this machine's node as the runtime's
// Codex or Claude Code adapter.

#include "src/agents/coding_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "base/json/codec.hpp"
#include "src/agents/local_agents.hpp"
#include "tests/support/agent_tools.hpp"
#include "tests/support/fake_coding_runtime.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::agents {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::AgentToolsApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kUnusable =
    "The coding agent did not provide usable model choices. Check its sign-in in Settings and "
    "refresh.";
constexpr std::string_view kInvalidOption = "The coding agent returned invalid model settings.";

std::string outcome(const Result<AgentOptions>& options) {
  return options ? tellune::json::write(*options) : "error: " + options.error().message;
}

std::string error(std::string_view message) {
  return "error: " + std::string(message);
}

// -- Codex's answers ------------------------------------------------------------------------

std::string codex_model(std::string_view model, std::string_view name, std::string_view effort,
                        bool is_default) {
  return R"({"model":")" + std::string(model) + R"(","displayName":")" + std::string(name) +
         R"(","defaultReasoningEffort":")" + std::string(effort) + R"(","isDefault":)" +
         (is_default ? "true" : "false") +
         R"(,"supportedReasoningEfforts":[{"reasoningEffort":"low","description":"x"},)"
         R"({"reasoningEffort":"high"}],"hidden":false})";
}

const std::string kTwoModels = R"({"data":[)" + codex_model("gpt-a", "GPT A", "low", false) + "," +
                               codex_model("gpt-b", "GPT B", "high", true) + "]}";

TEST(CodexChoices, ModelsAndCurrentValuesComeFromTheListAndTheConfiguration) {
  struct Case {
    std::string name;
    std::string models;
    std::string config;
    std::string result;
  };
  const std::string both_models =
      R"({"models":[{"value":"gpt-a","name":"GPT A","efforts":[{"value":"low","name":"low"},)"
      R"({"value":"high","name":"high"}]},{"value":"gpt-b","name":"GPT B","efforts":[)"
      R"({"value":"low","name":"low"},{"value":"high","name":"high"}]}],)";
  const std::string two_defaults = R"({"data":[)" + codex_model("gpt-a", "GPT A", "low", true) +
                                   "," + codex_model("gpt-b", "GPT B", "high", true) + "]}";
  const std::string no_default = R"({"data":[)" + codex_model("gpt-a", "GPT A", "low", false) +
                                 "," + codex_model("gpt-b", "GPT B", "high", false) + "]}";
  const std::vector<Case> cases = {
      {"configured", kTwoModels,
       R"({"config":{"model":"gpt-a","model_reasoning_effort":"medium"}})",
       both_models + R"("current_model":"gpt-a","current_effort":"medium"})"},
      {"the default model and its effort", kTwoModels, R"({"config":{}})",
       both_models + R"("current_model":"gpt-b","current_effort":"high"})"},
      {"the first of two defaults", two_defaults, R"({"config":{"model":7}})",
       both_models + R"("current_model":"gpt-a","current_effort":"low"})"},
      {"a configured model not in the list", kTwoModels, R"({"config":{"model":"gpt-z"}})",
       both_models + R"("current_model":"gpt-z","current_effort":null})"},
      {"no default and no configuration", no_default, R"({"config":"none"})",
       both_models + R"("current_model":null,"current_effort":null})"},
      {"a configured effort without a model", no_default,
       R"({"config":{"model_reasoning_effort":"high"}})",
       both_models + R"("current_model":null,"current_effort":"high"})"},
      {"an empty configured model", kTwoModels, R"({"config":{"model":""}})", error(kUnusable)},
      {"no models", R"({"data":[]})", "null", error(kUnusable)},
      {"an identifier with a space", R"({"data":[)" + codex_model("gpt a", "A", "low", true) + "]}",
       "null", error(kUnusable)},
      {"a model without its display name",
       R"({"data":[{"model":"m","defaultReasoningEffort":"low","isDefault":true,)"
       R"("supportedReasoningEfforts":[]}]})",
       "null", error("Codex returned invalid model settings.")},
      {"isDefault as a string",
       R"({"data":[{"model":"m","displayName":"M","defaultReasoningEffort":"low",)"
       R"("isDefault":"true","supportedReasoningEfforts":[]}]})",
       "null", error("Codex returned invalid model settings.")},
      {"no data", R"({"models":[]})", "null", error("Codex returned invalid model settings.")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(codex_agent_options(json::parse(c.models), json::parse(c.config))), c.result)
        << c.name;
}

// -- Claude Code's answers ------------------------------------------------------------------

std::string session(std::string_view options) {
  return R"({"sessionId":"s1","configOptions":[)" + std::string(options) + "]}";
}

constexpr std::string_view kModelOption =
    R"({"id":"model","category":"model","type":"select","currentValue":"sonnet","options":[)"
    R"({"value":"sonnet","name":"Sonnet 4.5"},)"
    R"({"group":"more","options":[{"value":"opus","name":"Opus"}]}]})";
constexpr std::string_view kEffortOption =
    R"({"category":"thought_level","currentValue":"ultra","options":[)"
    R"({"value":"low","name":"Low","options":[1]},{"value":"high","name":"High"}]})";

TEST(ClaudeChoices, ModelsShareTheEffortsOfTheThoughtLevelOption) {
  struct Case {
    std::string name;
    std::string session;
    std::string result;
  };
  const std::string efforts = R"([{"value":"low","name":"Low"},{"value":"high","name":"High"}])";
  const std::vector<Case> cases = {
      {"both options, groups flattened",
       session(std::string(kEffortOption) + "," + std::string(kModelOption)),
       R"({"models":[{"value":"sonnet","name":"Sonnet 4.5","efforts":)" + efforts +
           R"(},{"value":"opus","name":"Opus","efforts":)" + efforts +
           R"(}],"current_model":"sonnet","current_effort":"ultra"})"},
      {"no thought level", session(kModelOption),
       R"({"models":[{"value":"sonnet","name":"Sonnet 4.5","efforts":[]},)"
       R"({"value":"opus","name":"Opus","efforts":[]}],"current_model":"sonnet",)"
       R"("current_effort":null})"},
      {"no configOptions", R"({"sessionId":"s1"})", error(kUnusable)},
      {"a null session", "null", error(kUnusable)},
      {"a category in another case",
       session(R"({"category":"Model","currentValue":"a",)"
               R"("options":[{"value":"a","name":"A"}]})"),
       error(kUnusable)},
      {"the first model option unreadable, the second fine",
       session(R"({"category":"model","currentValue":1,"options":[]},)" +
               std::string(kModelOption)),
       error(kInvalidOption)},
      {"a group inside a group",
       session(R"({"category":"model","currentValue":"a","options":[{"options":[)"
               R"({"options":[{"value":"a","name":"A"}]}]}]})"),
       error(kInvalidOption)},
      {"an unreadable effort entry",
       session(std::string(kModelOption) +
               R"(,{"category":"thought_level","currentValue":"x","options":[{"value":"x"}]})"),
       error(kInvalidOption)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(claude_agent_options(json::parse(c.session))), c.result) << c.name;
}

// -- The check ------------------------------------------------------------------------------

AgentOptions options_with(std::size_t models, std::size_t efforts) {
  AgentOptions options;
  for (std::size_t model = 0; model < models; ++model) {
    ModelChoice choice{.value = "m" + std::to_string(model), .name = "M", .efforts = {}};
    for (std::size_t effort = 0; effort < efforts; ++effort)
      choice.efforts.push_back({.value = "e" + std::to_string(effort), .name = "E"});
    options.models.push_back(std::move(choice));
  }
  return options;
}

TEST(ChoiceCheck, CountsAndTextsMustStayWithinTheirBounds) {
  struct Case {
    std::string name;
    std::function<void(AgentOptions&)> change;
    bool usable;
  };
  const auto model_value = [](std::string text) {
    return [text](AgentOptions& options) { options.models[0].value = text; };
  };
  const auto model_name = [](std::string text) {
    return [text](AgentOptions& options) { options.models[0].name = text; };
  };
  const auto effort = [](std::string value, std::string name) {
    return [value, name](AgentOptions& options) {
      options.models[0].efforts[0] = {.value = value, .name = name};
    };
  };
  const auto current_effort = [](std::string text) {
    return [text](AgentOptions& options) { options.current_effort = text; };
  };
  // 128 two-byte characters are 256 bytes.
  std::string bytes_256;
  for (int i = 0; i < 128; ++i)
    bytes_256 += "\u00e9";
  const std::vector<Case> cases = {
      {"as made", [](AgentOptions&) {}, true},
      {"128 models", [](AgentOptions& o) { o = options_with(128, 1); }, true},
      {"129 models", [](AgentOptions& o) { o = options_with(129, 1); }, false},
      {"no models", [](AgentOptions& o) { o.models.clear(); }, false},
      {"16 efforts", [](AgentOptions& o) { o = options_with(1, 16); }, true},
      {"17 efforts", [](AgentOptions& o) { o = options_with(1, 17); }, false},
      {"a 256-byte identifier", model_value(bytes_256), true},
      {"a 257-byte identifier", model_value(bytes_256 + "x"), false},
      {"an empty identifier", model_value(""), false},
      {"an ideographic space in an identifier", model_value("a\u3000b"), false},
      {"a tab in an identifier", model_value("a\tb"), false},
      {"spaces and a no-break space in a name", model_name("Model \u00a0A"), true},
      {"a next-line control in a name", model_name("A\u0085B"), false},
      {"a delete in a name", model_name("A\x7f"), false},
      {"a 257-byte name", model_name(bytes_256 + "x"), false},
      {"an effort with a space in its value", effort("very high", "Very high"), false},
      {"an effort with an empty name", effort("high", ""), false},
      {"a current effort", current_effort("high"), true},
      {"an empty current effort", current_effort(""), false},
      {"a current model with a line feed", [](AgentOptions& o) { o.current_model = "a\nb"; },
       false},
  };
  for (const Case& c : cases) {
    AgentOptions options = options_with(2, 2);
    c.change(options);
    Result<AgentOptions> checked = check_agent_options(options);
    EXPECT_EQ(checked.has_value(), c.usable) << c.name;
    if (checked) {
      EXPECT_EQ(*checked, options) << c.name;
    } else {
      EXPECT_EQ(checked.error().message, kUnusable) << c.name;
    }
  }
}

TEST(SettingsRequest, IsOneCompactLineWithMembersInByteOrder) {
  EXPECT_EQ(
      settings_request_line(
          7, "x/y",
          json::parse(R"({"zeta":{"b":1,"a":[{"d":true,"c":null}]},"Alpha":"1"})").as_object()),
      R"({"id":7,"jsonrpc":"2.0","method":"x/y","params":{"Alpha":"1",)"
      R"("zeta":{"a":[{"c":null,"d":true}],"b":1}}})"
      "\n");
}

// -- The conversation with a fake peer ------------------------------------------------------

std::string reply(int id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(result) +
         "}";
}

const std::string kCodexConfig = R"({"config":{"model":"gpt-b","model_reasoning_effort":"low"}})";
const std::string kClaudeSession = session(std::string(kModelOption));

json::object codex_plan() {
  return {{"initialize", json::array{reply(1, R"({"userAgent":"codex"})")}},
          {"model/list", json::array{reply(2, kTwoModels)}},
          {"config/read", json::array{reply(3, kCodexConfig)}}};
}

json::object claude_plan() {
  return {{"initialize", json::array{reply(1, "null")}},
          {"session/new", json::array{reply(2, kClaudeSession)}}};
}

const std::string kCodexChoices =
    R"({"models":[{"value":"gpt-a","name":"GPT A","efforts":[{"value":"low","name":"low"},)"
    R"({"value":"high","name":"high"}]},{"value":"gpt-b","name":"GPT B","efforts":[)"
    R"({"value":"low","name":"low"},{"value":"high","name":"high"}]}],)"
    R"("current_model":"gpt-b","current_effort":"low"})";
const std::string kClaudeChoices =
    R"({"models":[{"value":"sonnet","name":"Sonnet 4.5","efforts":[]},)"
    R"({"value":"opus","name":"Opus","efforts":[]}],"current_model":"sonnet",)"
    R"("current_effort":null})";

class SettingsConversation : public ::testing::Test {
 protected:
  // Generous: a peer that answers must never meet the limit, whatever the load.
  explicit SettingsConversation(std::chrono::milliseconds limit = 60s)
      : app_(AgentToolLimits{.options_conversation = limit}) {
    app_.env().set("CLAUDE_CODE_EXECUTABLE", "/person/claude");
    app_.env().set("CODEX_PATH", "/person/codex");
  }

  fs::path journal() const { return app_.home() / "peer-journal"; }

  // Both tools of the runtime are the fake peer with `plan`.
  void ready_runtime(const json::object& plan) {
    fs::remove(journal());
    const std::string peer = testing::settings_peer(journal(), plan);
    testing::write_ready_runtime(
        app_.runtime_folder(),
        {.node = testing::machine_node(), .codex_script = peer, .claude_adapter = peer});
  }

  std::string options_of(AgentId id) {
    return outcome(app_.run(local_agent_options(app_.app(), id)));
  }

  // The peer's start record, then the requests it received.
  json::object start() const { return json::parse(testing::lines_of(journal()).at(0)).as_object(); }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines = testing::lines_of(journal());
    return {lines.begin() + 1, lines.end()};
  }

  // No settings folder is left and every peer that started has ended.
  void expect_cleaned_up() const {
    for (const auto& entry : fs::directory_iterator(app_.data_dir()))
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith("coding-options-")));
    for (const std::string& line : testing::lines_of(journal())) {
      const json::value record = json::parse(line);
      if (record.as_object().contains("pid")) {
        EXPECT_FALSE(testing::process_running(static_cast<int>(record.at("pid").as_int64())));
      }
    }
  }

  AgentToolsApp app_;
};

TEST_F(SettingsConversation, CodexGetsItsScriptInAFreshFolderAndItsChoicesAreGiven) {
  ready_runtime(codex_plan());
  EXPECT_EQ(options_of(AgentId::kCodex), kCodexChoices);
  EXPECT_THAT(
      requests(),
      ElementsAre(
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":)"
          R"({"experimentalApi":true},"clientInfo":{"name":"morvik-settings","version":"1"}}})",
          R"({"id":2,"jsonrpc":"2.0","method":"model/list","params":{"includeHidden":false,)"
          R"("limit":100}})",
          R"({"id":3,"jsonrpc":"2.0","method":"config/read","params":{"includeLayers":false}})"));
  const json::object started = start();
  const CodingRuntime runtime = coding_runtime_at(app_.runtime_folder());
  EXPECT_EQ(
      started.at("argv"),
      (json::array{runtime_agent_command(runtime, AgentId::kCodex)->args.at(0), "app-server"}));
  const fs::path folder = std::string(started.at("cwd").as_string());
  EXPECT_EQ(folder.parent_path(), app_.data_dir());
  EXPECT_THAT(folder.filename().string(), StartsWith("coding-options-"));
  EXPECT_EQ(folder.filename().string().size(), std::string("coding-options-").size() + 36);
  EXPECT_EQ(started.at("env").at("CLAUDE_CODE_EXECUTABLE"), nullptr);
  EXPECT_EQ(started.at("env").at("CODEX_PATH"), nullptr);
  expect_cleaned_up();
}

TEST_F(SettingsConversation, ClaudeCodesAdapterOpensASessionInTheSettingsFolder) {
  ready_runtime(claude_plan());
  EXPECT_EQ(options_of(AgentId::kClaudeCode), kClaudeChoices);
  const json::object started = start();
  const std::string folder(started.at("cwd").as_string());
  EXPECT_THAT(
      requests(),
      ElementsAre(
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
          R"("clientInfo":{"name":"morvik-settings","version":"1"},"protocolVersion":1}})",
          R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"_meta":{"claudeCode":)"
          R"({"options":{"mcpServers":{},"persistSession":false,"plugins":[],)"
          R"("settingSources":[],"tools":[]}}},"cwd":)" +
              json::serialize(json::value(folder)) + R"(,"mcpServers":[]}})"));
  const CodingRuntime runtime = coding_runtime_at(app_.runtime_folder());
  EXPECT_EQ(started.at("argv"),
            (json::array{adapter_entry_script(runtime, AgentId::kClaudeCode).string()}));
  EXPECT_THAT(std::string(started.at("env").at("PATH").as_string()),
              StartsWith(runtime.node.parent_path().string() + ":"));
  EXPECT_EQ(started.at("env").at("CLAUDE_CODE_EXECUTABLE"), nullptr);
  expect_cleaned_up();
}

TEST_F(SettingsConversation, WhatThePeerSendsDecidesTheOutcome) {
  struct Case {
    std::string name;
    AgentId id;
    json::object plan;
    std::string result;
  };
  const auto with = [](json::object plan, std::string_view method, json::array lines) {
    plan[method] = std::move(lines);
    return plan;
  };
  const std::string notification = R"({"jsonrpc":"2.0","method":"x/progress","params":{}})";
  const json::value padded_notification = {{"line", notification}, {"bytes", kMaxSettingsLine}};
  const json::value overlong_notification = {{"line", notification},
                                             {"bytes", kMaxSettingsLine + 1}};
  const std::vector<Case> cases = {
      {"a log line before the reply", AgentId::kCodex,
       with(codex_plan(), "initialize", {"Starting app server...", reply(1, "{}")}),
       error("The coding agent returned unreadable settings.")},
      {"a blank line", AgentId::kCodex, with(codex_plan(), "initialize", {"", reply(1, "{}")}),
       error("The coding agent returned unreadable settings.")},
      {"notifications, other ids and requests of the tool are passed over", AgentId::kCodex,
       with(codex_plan(), "model/list",
            {notification, R"({"id":"2","result":{"data":[]}})", R"({"id":2.0,"result":null})",
             R"({"id":1,"result":null})", R"([2])",
             R"({"jsonrpc":"2.0","id":5,"method":"item/tool/call","params":{}})",
             reply(2, kTwoModels)}),
       kCodexChoices},
      {"the reply as the 256th line", AgentId::kCodex,
       with(codex_plan(), "config/read",
            {json::object{{"line", notification}, {"times", 255}}, reply(3, kCodexConfig)}),
       kCodexChoices},
      {"256 lines without the reply", AgentId::kCodex,
       with(codex_plan(), "config/read",
            {json::object{{"line", notification}, {"times", 256}}, reply(3, kCodexConfig)}),
       error("The coding agent sent too many messages while checking its settings.")},
      {"a line of the greatest length", AgentId::kClaudeCode,
       with(claude_plan(), "initialize", {padded_notification, reply(1, "{}")}), kClaudeChoices},
      {"a line one byte longer", AgentId::kClaudeCode,
       with(claude_plan(), "initialize", {overlong_notification, reply(1, "{}")}),
       error("The coding agent did not return bounded settings.")},
      {"a permission request", AgentId::kClaudeCode,
       with(claude_plan(), "session/new",
            {R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{}})",
             reply(2, kClaudeSession)}),
       error("The settings check unexpectedly requested tool access and was stopped.")},
      {"an error reply after a good model list", AgentId::kCodex,
       with(codex_plan(), "config/read",
            {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"login"}})"}),
       error("The coding agent could not provide settings. Check its sign-in in Settings and "
             "refresh.")},
      {"a null error", AgentId::kClaudeCode,
       with(claude_plan(), "session/new", {R"({"id":2,"error":null,"result":{}})"}),
       error("The coding agent could not provide settings. Check its sign-in in Settings and "
             "refresh.")},
      {"a reply with neither member", AgentId::kCodex,
       with(codex_plan(), "initialize", {R"({"jsonrpc":"2.0","id":1})"}),
       error("The coding agent returned no settings.")},
      {"a null session", AgentId::kClaudeCode,
       with(claude_plan(), "session/new", {reply(2, "null")}), error(kUnusable)},
      {"a tool that ends at the first request", AgentId::kCodex, json::object{},
       error("The coding agent did not return bounded settings.")},
  };
  for (const Case& c : cases) {
    ready_runtime(c.plan);
    EXPECT_EQ(options_of(c.id), c.result) << c.name;
    expect_cleaned_up();
  }
}

class SilentPeer : public SettingsConversation {
 protected:
  SilentPeer() : SettingsConversation(1s) {}
};

TEST_F(SilentPeer, ATimedOutConversationEndsTheToolAndRemovesItsFolder) {
  json::object plan = claude_plan();
  plan["session/new"] = json::array();
  ready_runtime(plan);
  EXPECT_EQ(options_of(AgentId::kClaudeCode),
            error("The coding agent took too long to return its settings."));
  expect_cleaned_up();
}

TEST_F(SettingsConversation, TwoCallsAtOnceUseTwoFoldersAndRemoveBoth) {
  ready_runtime(codex_plan());
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = app_.run(local_agent_options(app_.app(), AgentId::kCodex) &&
                       local_agent_options(app_.app(), AgentId::kCodex));
  EXPECT_EQ(outcome(std::get<0>(both)), kCodexChoices);
  EXPECT_EQ(outcome(std::get<1>(both)), kCodexChoices);
  std::set<std::string> folders;
  for (const std::string& line : testing::lines_of(journal())) {
    const json::value record = json::parse(line);
    if (record.as_object().contains("cwd"))
      folders.insert(std::string(record.at("cwd").as_string()));
  }
  EXPECT_EQ(folders.size(), 2u);
  expect_cleaned_up();
}

TEST_F(SettingsConversation, WithoutARuntimeTheInstallationFailureIsTheReplyAndNoFolderIsMade) {
  const fs::path bin = app_.home() / "bin";
  testing::write_executable(bin / "codex", testing::fake_tool(journal(), {}));
  app_.env().set("PATH", bin.string() + ":/usr/bin:/bin");
  testing::NodeDistribution broken({.status = 404});
  app_.env().set("TELLUNE_TEST_NODE_DIST_URL", broken.site());
  app_.env().set("TELLUNE_TEST_NODE_ARCHIVE_SHA256", std::string(64, 'a'));
  EXPECT_EQ(options_of(AgentId::kCodex),
            error("Cannot download coding tools: the server answered with status 404."));
  EXPECT_THAT(testing::lines_of(journal()), IsEmpty());
  expect_cleaned_up();
}

}  // namespace
}  // namespace tellune::agents
