#include "src/agents/coding_consents.hpp"

#include <algorithm>

#include "src/agents/local_agents.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/settings/settings_store.hpp"

namespace tellune::agents {

std::string_view adapter_identity(AgentId agent) {
  return agent == AgentId::kClaudeCode ? "@agentclientprotocol/claude-agent-acp@0.99.1"
                                       : "@agentclientprotocol/codex-acp@2.5.0";
}

settings::Consent coding_consent_for(std::string folder, std::string connection, AgentId agent) {
  return settings::Consent{
      .root = std::move(folder),
      .connection = std::move(connection),
      .agent = agent,
      .adapter = std::string(adapter_identity(agent)),
  };
}

bool has_coding_consent(const settings::Settings& settings, const settings::Consent& consent) {
  return std::ranges::find(settings.coding_consents, consent) != settings.coding_consents.end();
}

std::optional<std::string> remembered_session_for(const settings::Settings& settings,
                                                  const settings::ResumeKey& key) {
  const auto found = std::ranges::find(settings.coding_sessions, key, &settings::Remembered::key);
  if (found == settings.coding_sessions.end())
    return std::nullopt;
  return found->session_id;
}

framework::ConsentDialog coding_consent_dialog(AgentId agent, std::string_view folder) {
  const std::string name(agent_tool(agent).name);
  return framework::ConsentDialog{
      .title = "Let " + name + " work on this computer?",
      .text = name + " starts in " + std::string(folder) +
              " and runs as your account, without an operating-system sandbox. It can reach "
              "other files and the network as your account can. Tellune refuses the agent's "
              "requests to start work in another folder. Remember this permission for "
              "this agent and folder on the current connection. Remove the folder in Settings "
              "to revoke it. Tool approvals and macOS permissions still apply.",
      .allow_button = std::string(kAllowFolderButton),
      .refuse_button = std::string(kRefuseFolderButton),
  };
}

boost::asio::awaitable<bool> ask_coding_consent(framework::App app, AgentId agent,
                                                std::string folder) {
  framework::ConsentDialog dialog = coding_consent_dialog(agent, folder);
  co_return co_await app::ask_consent(std::move(app), std::move(dialog));
}

Result<bool> add_coding_consent(const framework::App& app, settings::Consent consent) {
  const std::string connection = consent.connection;
  Result<settings::Settings> saved = app::settings_of(app).add_coding_consent(std::move(consent));
  if (!saved)
    return fail(ErrorKind::kIo, std::move(saved.error().message));
  return saved->connection_revision == connection;
}

}  // namespace tellune::agents
