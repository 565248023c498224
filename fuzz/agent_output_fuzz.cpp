// Reads arbitrary UTF-8 as what the coding agents' tools print: their version line, their
// sign-in status and their settings answers. Whatever the tool prints, the options it yields
// are within the check's bounds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/outside_value.hpp"
#include "base/text.hpp"
#include "src/agents/coding_options.hpp"
#include "src/agents/local_agents.hpp"

namespace {

namespace agents = tellune::agents;

void check_options(const tellune::Result<agents::AgentOptions>& options) {
  if (!options)
    return;
  if (!agents::check_agent_options(*options)) {
    std::fprintf(stderr, "the options read are out of the check's bounds\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The tools' output reaches the readers only as UTF-8 (other bytes count as no output).
  if (!tellune::is_valid_utf8(input))
    return 0;
  const std::optional<std::string> version = agents::version_line(input);
  if (version && (version->empty() || !tellune::is_valid_utf8(*version) ||
                  tellune::code_points(*version).size() > 80)) {
    std::fprintf(stderr, "a version line of %zu bytes\n", version->size());
    std::abort();
  }
  for (const auto id :
       {tellune::settings::AgentId::kClaudeCode, tellune::settings::AgentId::kCodex})
    (void)agents::parse_sign_in_status(id, input);

  // The settings answers: one JSON text, or two split at the first NUL (Codex's model list
  // and its configuration).
  const std::size_t split = input.find('\0');
  const auto first = tellune::json::read_outside_value(input.substr(0, split));
  if (!first)
    return 0;
  check_options(agents::claude_agent_options(*first));
  (void)agents::find_config_option(*first, "model");
  const auto second = split == std::string_view::npos
                          ? tellune::json::read_outside_value("{}")
                          : tellune::json::read_outside_value(input.substr(split + 1));
  if (second)
    check_options(agents::codex_agent_options(*first, *second));
  return 0;
}
