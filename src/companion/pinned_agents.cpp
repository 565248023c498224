#include "src/companion/pinned_agents.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/app/app_services.hpp"
#include "src/app/upward_hooks.hpp"
#include "src/companion/activity_menu.hpp"

namespace tellune::companion {
namespace {

using settings::PinnedAgent;

constexpr std::size_t kMaxNameCharacters = 80;

bool is_control(char32_t c) {
  return c < 32 || (c >= 127 && c <= 159);
}

Result<PinnedAgent> checked_agent(const PinnedAgent& agent) {
  const std::optional<Uuid> id = Uuid::parse(agent.id);
  if (!id)
    return fail("An agent's id is a UUID.");
  const std::u32string name = code_points(trim_white_space(agent.name));
  if (name.empty() || std::ranges::any_of(name, is_control))
    return fail("An agent's name is needed, on one line.");
  return PinnedAgent{id->to_string(),
                     to_utf8(std::u32string_view(name).substr(0, kMaxNameCharacters))};
}

// Saves the list and shows it in the tray; the list stays saved when the tray cannot follow.
Result<std::vector<PinnedAgent>> apply_pinned_agents(const framework::App& app,
                                                     std::vector<PinnedAgent> agents) {
  if (auto saved = app::settings_of(app).set_pinned_agents(agents); !saved)
    return fail(saved.error());
  if (auto rebuilt = app::upward_hooks(app).rebuild_tray_menu(app); !rebuilt)
    return fail(rebuilt.error());
  return agents;
}

std::vector<PinnedAgent> saved_agents(const framework::App& app) {
  return app::settings_of(app).load_settings().settings.pinned_agents;
}

}  // namespace

Result<std::vector<PinnedAgent>> pin_agent(const framework::App& app, const PinnedAgent& agent) {
  const Result<PinnedAgent> pinned = checked_agent(agent);
  if (!pinned)
    return fail(pinned.error());
  std::vector<PinnedAgent> agents = saved_agents(app);
  const auto same = std::ranges::find(agents, pinned->id, &PinnedAgent::id);
  if (same != agents.end())
    same->name = pinned->name;
  else if (agents.size() >= kMaxPinnedAgents)
    return fail("At most " + std::to_string(kMaxPinnedAgents) + " agents can be pinned.");
  else
    agents.push_back(*pinned);
  return apply_pinned_agents(app, std::move(agents));
}

Result<std::vector<PinnedAgent>> unpin_agent(const framework::App& app, const std::string& id) {
  std::vector<PinnedAgent> agents = saved_agents(app);
  std::erase_if(agents, [&](const PinnedAgent& agent) { return agent.id == id; });
  return apply_pinned_agents(app, std::move(agents));
}

Result<std::vector<framework::MenuItem>> pinned_agent_menu_items(
    const std::vector<PinnedAgent>& agents) {
  std::vector<framework::MenuItem> items;
  for (const PinnedAgent& agent : agents) {
    auto item =
        framework::MenuItem::make(kPinnedAgentPrefix + agent.id, menu_label(agent.name), true);
    if (!item)
      return fail(item.error());
    items.push_back(*item);
  }
  return items;
}

}  // namespace tellune::companion
