#pragma once

// The local coding-agent sessions as the device link and the folder grants reach them: the
// server's "agent." operations (open, send, poll, close, remember), the managed state
// `Sessions` that holds the running sessions, and the two ways other subsystems stop them.
//
// A session is one adapter process (agent_adapter.hpp) started in the session's folder, the one
// that was checked and consented. At most 8 sessions exist, opens under way counted with them.
// An open checks its folder, asks the person once per folder, agent and connection
// (coding_consents.hpp), makes sure the coding runtime is installed and checks again before it
// starts the adapter. A stop (unlinking, revocation, a change of server, a folder revoked or
// granted again) also stops the opens still under way in what it stops: such an open kills its
// adapter instead of adding its session, so no agent runs where access was taken back.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::agents {

inline constexpr std::size_t kMaxAgentSessions = 8;
// An agent message as compact JSON text.
inline constexpr std::size_t kMaxAgentMessage = 4'194'304;

struct AgentSessionLimits {
  // The longest wait of "agent.poll".
  std::chrono::milliseconds longest_poll = std::chrono::seconds(25);
};

class SessionTable;

// The managed state; registered empty at start-up (and on first use where a tool or test built
// the application without it). A test may register one with other limits first.
struct Sessions {
  explicit Sessions(AgentSessionLimits limits = {});
  std::shared_ptr<SessionTable> table;
};

// Serves one "agent." operation (`op` whole) of a device-link call; the error
// carries its own kind. Runs on the application's runtime, off the link's own thread.
boost::asio::awaitable<Result<boost::json::value>> handle_agent_action(framework::App app,
                                                                       std::string op,
                                                                       boost::json::object args);

// Stops and forgets every session, and the opens under way. Never fails.
boost::asio::awaitable<void> stop_all_agent_sessions(framework::App app);

// Stops and forgets every session whose folder is `folder` or lies below it, compared
// component by component (a sibling whose name merely begins the same is not inside), and the
// opens under way there. Called when a folder is granted again or revoked; never fails.
boost::asio::awaitable<void> stop_agent_sessions_in_folder(framework::App app, std::string folder);

}  // namespace tellune::agents
