#pragma once

// The person's allowance for a coding agent to work in a folder, asked once in a dialog and
// remembered in the settings for the current server connection, and the agents' own session
// ids remembered for the server to resume. An allowance names the adapter's package and
// version, so installing another adapter version asks again; a change of server gives a new
// connection revision, so nothing allowed before it matches again.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "src/settings/list_records.hpp"
#include "src/settings/settings.hpp"

namespace tellune::agents {

using settings::AgentId;

inline constexpr std::string_view kAllowFolderButton = "Allow for this folder";
inline constexpr std::string_view kRefuseFolderButton = "Don't allow";

// The adapter's package and version in the coding runtime: "@agentclientprotocol/
// claude-agent-acp@0.99.1", "@agentclientprotocol/codex-acp@2.5.0".
std::string_view adapter_identity(AgentId agent);

settings::Consent coding_consent_for(std::string folder, std::string connection, AgentId agent);

// Whether an equal consent is stored (all four members, texts byte for byte).
bool has_coding_consent(const settings::Settings& settings, const settings::Consent& consent);

// The agent session id remembered under `key`, if any.
std::optional<std::string> remembered_session_for(const settings::Settings& settings,
                                                  const settings::ResumeKey& key);

framework::ConsentDialog coding_consent_dialog(AgentId agent, std::string_view folder);

// Shows the dialog without blocking; only the allow button allows.
boost::asio::awaitable<bool> ask_coding_consent(framework::App app, AgentId agent,
                                                std::string folder);

// Stores the consent when it was given under the saved connection revision; answers whether it
// was (false: the connection changed meanwhile and nothing was added). Errors are the settings
// store's (io).
Result<bool> add_coding_consent(const framework::App& app, settings::Consent consent);

}  // namespace tellune::agents
