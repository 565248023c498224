#pragma once

// The agents a person pinned for quick chats: kept in the settings in the order of pinning, at
// most kMaxPinnedAgents, each id once, and offered by the tray and character menus as
// "pinned-agent-{id}" items.

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "src/settings/settings.hpp"

namespace tellune::companion {

inline constexpr std::size_t kMaxPinnedAgents = 8;
inline constexpr char kPinnedAgentPrefix[] = "pinned-agent-";

// Pins `agent` under its id in canonical form ("An agent's id is a UUID.") and its name
// trimmed, on one line and cut to 80 characters ("An agent's name is needed, on one line.").
// A pinned id keeps its place and takes the new name; a new one goes last unless the list is
// full ("At most 8 agents can be pinned."). Gives the saved list; the tray shows it at once.
Result<std::vector<settings::PinnedAgent>> pin_agent(const framework::App& app,
                                                     const settings::PinnedAgent& agent);

// Removes the agent whose id equals `id` byte for byte (none is no error) and saves, rebuilds
// the tray and gives the list as for pin_agent.
Result<std::vector<settings::PinnedAgent>> unpin_agent(const framework::App& app,
                                                       const std::string& id);

// One item per agent, in order; labels made safe for a menu line.
Result<std::vector<framework::MenuItem>> pinned_agent_menu_items(
    const std::vector<settings::PinnedAgent>& agents);

}  // namespace tellune::companion
