#pragma once

// Whole-computer access: the consents a person gives for an agent to work anywhere their
// account reaches, and the check every operation naming such a consent passes first.
//
// The consents live in computer-access.json beside server.json: one compact JSON array of
// Consent records in the order they were granted. A missing file is an empty store; anything
// else that cannot be read (also an empty file) makes every grant, check, list and revoke fail
// until the store is cleared or the file is mended. The file is always replaced whole, through
// computer-access.pending flushed to disk and renamed over it, so a reader sees the old or the
// new store, never a part of one. Nothing is cached: every operation reads the file afresh.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"

namespace tellune::screen {

// One remembered whole-computer consent. An agent id makes it serve every conversation with
// that agent; otherwise a conversation id makes it serve that conversation only; with neither
// it is unbound, and the first conversation that uses it binds it to itself.
struct Consent {
  // A random UUID, lower-case and hyphenated; the server passes it back as `computer_grant`.
  std::string id;
  // The person's home folder when the consent was given.
  std::string root;
  // The server origin the consent belongs to ("https://a.example", a port only when it is not
  // the scheme's default).
  std::string origin;
  std::optional<std::string> conversation_id;
  std::optional<std::string> agent_id;
  // Kept for showing the consent; never the "this agent" stand-in.
  std::optional<std::string> agent_name;
};
BOOST_DESCRIBE_STRUCT(Consent, (), (id, root, origin, conversation_id, agent_id, agent_name))
TELLUNE_JSON_RECORD(Consent)

// The managed state whose lock serialises every read-change-write of computer-access.json. It
// guards the file only and is held only around short synchronous file work, never across a
// wait. A holder that fails inside leaves it poisoned: grants and checks then refuse with
// "poisoned lock: another task failed inside", while revoking and clearing still go ahead,
// since they replace the file whole and so must always be able to take access back. Under it,
// each change also holds the platform's lock of the file, which every process takes, so that
// tellune-dev granting beside the application loses no consent either.
struct Access {};

// The application's Access state, which the assembly registers.
framework::Managed<Access>& access_state(const framework::App& app);

// computer-access.json in the folder of server.json.
Result<std::filesystem::path> computer_access_path(const framework::App& app);

// The stored consents; none when the file does not exist. Errors: "Cannot read computer
// consents: {reason}" with the system's or the JSON reader's message.
Result<std::vector<Consent>> load_computer_grants(const std::filesystem::path& path);

// Replaces the file whole with `consents`, creating missing folders. Errors: "Cannot save
// whole-computer access: {the system's message}."; the file is then as it was and no temporary
// is left.
Result<void> save_computer_grants(const std::filesystem::path& path,
                                  const std::vector<Consent>& consents);

// The origin of the saved server, or "Connect to a server first.".
Result<std::string> current_grant_origin(const framework::App& app);

// The consents of the current server, in stored order; none when no server is saved. Reads
// without the lock: the whole-file replacement keeps what it sees consistent.
Result<std::vector<Consent>> list_computer_grants(const framework::App& app);

// Removes every consent whose id is `id`, whatever server it belongs to; an unknown id rewrites
// the file unchanged.
Result<void> revoke_computer_grant(const framework::App& app, const std::string& id);

// How a change treats an Access lock left poisoned: grants and checks refuse with the lock's
// text, revoking goes ahead (it replaces the file whole).
enum class IfPoisoned { kRefuse, kGoAhead };
// Edits the loaded consents; answers whether to save them, or the refusal.
using ConsentChange = std::function<Result<bool>(std::vector<Consent>&)>;

// Loads the store under the Access lock, lets `change` edit it and saves it when asked, all
// before the lock is released.
Result<void> change_computer_grants(const framework::App& app, IfPoisoned if_poisoned,
                                    const ConsentChange& change);

// Writes the store empty without reading it first, so a damaged file is replaced too; where
// that cannot be written (no room left), removes it, which needs no free space. Unlinking, a
// revocation by the server and a change of server take access back with it. Error: the empty
// store's write error, when the file cannot be removed either.
Result<void> clear_computer_grants(const framework::App& app);

// The dialog's message and the label of its allow button, for an agent (by name) or for the
// conversation asking.
struct ConsentTexts {
  std::string message;
  std::string allow_label;
};
ConsentTexts computer_consent_texts(std::string_view origin,
                                    const std::optional<std::string>& agent_name);
// The consent dialog itself, with these texts.
framework::ConsentDialog computer_consent_dialog(ConsentTexts texts);

// The reply of a consent the person gave.
struct AllowedComputer {
  std::string id;
  // The home folder the consent covers.
  std::string path;
  std::optional<std::string> agent_id;
};
BOOST_DESCRIBE_STRUCT(AllowedComputer, (), (id, path, agent_id))
TELLUNE_JSON_RECORD(AllowedComputer)

// The IPC command `local_allow_computer`: asks the person and stores their consent for the
// agent `agent_id` (in every conversation) or else for the conversation `conversation_id` (or
// the first conversation that uses it, when neither is given). None when the person did not
// allow. Refused when an id is not a UUID, no server is saved, or the server changed while the
// dialog was open.
boost::asio::awaitable<Result<std::optional<AllowedComputer>>> local_allow_computer(
    framework::App app, std::optional<std::string> conversation_id,
    std::optional<std::string> agent_id, std::optional<std::string> agent_name);

// Accepts a call whose arguments name a whole-computer consent (`computer_grant`) that exists
// and belongs to the call's agent, conversation, server and working folder (`root`), in mode
// "full_access"; otherwise the refusal text for the person. Callers send a refusal as
// "denied" and, once accepted, work in the call's own `root`. An unbound consent is bound to
// the call's conversation here.
Result<void> check_computer_grant(const framework::App& app, const boost::json::object& args);

}  // namespace tellune::screen
