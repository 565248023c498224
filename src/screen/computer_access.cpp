#include "src/screen/computer_access.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "framework/dialog.hpp"
#include "platform/dirs.hpp"
#include "src/app/app_dialogs.hpp"

namespace tellune::screen {
namespace {

constexpr std::string_view kDialogTitle = "Allow whole-computer access?";
constexpr std::string_view kNoSandbox =
    "Commands will run without individual native prompts. This is not a sandbox. ";
constexpr std::string_view kOtherPlace =
    "This consent belongs to another server or working directory.";

// The string argument `key` of a checked call, or "Missing {key}.".
Result<std::string> checked_string(const boost::json::object& args, std::string_view key) {
  if (const boost::json::value* value = args.if_contains(key); value && value->is_string())
    return std::string(value->as_string());
  return fail("Missing " + std::string(key) + ".");
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// A folder path as the check compares it: either separator, repeated and trailing separators
// and "." components make no difference, a leading separator does, and so does the case of
// every letter but a drive letter's.
std::vector<std::string> path_components(std::string_view text) {
  std::vector<std::string> components;
  if (!text.empty() && is_separator(text.front()))
    components.emplace_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end]))
      ++end;
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".")
      components.emplace_back(part);
    start = end + 1;
  }
  if (!components.empty()) {
    std::string& first = components.front();
    if (first.size() == 2 && first[1] == ':' && std::isalpha(static_cast<unsigned char>(first[0])))
      first[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(first[0])));
  }
  return components;
}

bool same_folder(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

// Whether `consent` serves a call of `conversation_id` (and `agent_id`) in `root` on the
// server `origin`. An unbound consent is bound to the conversation here; the caller saves it.
Result<void> match_consent(Consent& consent, const std::string& origin, const std::string& root,
                           const std::string& conversation_id,
                           const std::optional<std::string>& agent_id) {
  if (!Uuid::parse(conversation_id))
    return fail("Invalid conversation id.");
  if (consent.origin != origin || !same_folder(consent.root, root))
    return fail(std::string(kOtherPlace));
  if (consent.agent_id) {
    if (agent_id != consent.agent_id)
      return fail("This consent belongs to another agent.");
    return {};
  }
  if (consent.conversation_id) {
    if (*consent.conversation_id != conversation_id)
      return fail("This consent belongs to another conversation.");
    return {};
  }
  consent.conversation_id = conversation_id;
  return {};
}

}  // namespace

ConsentTexts computer_consent_texts(std::string_view origin,
                                    const std::optional<std::string>& agent_name) {
  const std::string on = std::string(origin);
  constexpr std::string_view kReach =
      " to read and change files anywhere your account can access, and run commands as you?\n\n";
  constexpr std::string_view kUntil =
      " until you revoke it in chat settings. macOS permissions still apply.";
  if (agent_name) {
    return {.message = "Allow " + *agent_name + " on " + on + std::string(kReach) +
                       std::string(kNoSandbox) + "Access is saved for " + *agent_name +
                       " on this computer, in every conversation with it," + std::string(kUntil),
            .allow_label = "Allow for this agent"};
  }
  return {.message = "Allow the agent in this conversation on " + on + std::string(kReach) +
                     std::string(kNoSandbox) + "Access is saved for this conversation" +
                     std::string(kUntil),
          .allow_label = "Allow for this conversation"};
}

framework::ConsentDialog computer_consent_dialog(ConsentTexts texts) {
  return framework::ConsentDialog{.title = std::string(kDialogTitle),
                                  .text = std::move(texts.message),
                                  .kind = framework::MessageKind::kWarning,
                                  .allow_button = texts.allow_label,
                                  .refuse_button = framework::kCancelButton};
}

boost::asio::awaitable<Result<std::optional<AllowedComputer>>> local_allow_computer(
    framework::App app, std::optional<std::string> conversation_id,
    std::optional<std::string> agent_id, std::optional<std::string> agent_name) {
  if (conversation_id && !Uuid::parse(*conversation_id))
    co_return fail("Invalid conversation id.");
  if (agent_id && !Uuid::parse(*agent_id))
    co_return fail("Invalid agent id.");
  Result<std::string> origin = current_grant_origin(app);
  if (!origin)
    co_return fail(std::move(origin.error()));
  const Result<std::filesystem::path> home = platform::home_dir();
  if (!home)
    co_return fail("unknown path");
  const std::string root = decode_utf8_lossy(home->string());

  // Only an agent id makes the consent the agent's; a name alone is just kept for showing it.
  const std::optional<std::string> shown_agent =
      agent_id ? std::optional(agent_name.value_or("this agent")) : std::nullopt;
  const ConsentTexts texts = computer_consent_texts(*origin, shown_agent);
  if (!co_await app::ask_consent(app, computer_consent_dialog(texts)))
    co_return std::nullopt;

  const Result<std::string> origin_now = current_grant_origin(app);
  if (!origin_now)
    co_return fail(origin_now.error());
  if (*origin_now != *origin)
    co_return fail("The server changed. Choose access again.");
  const Result<Uuid> id = Uuid::new_v4();
  if (!id)
    co_return fail(id.error());

  Consent consent{.id = id->to_string(),
                  .root = root,
                  .origin = std::move(*origin),
                  .conversation_id = agent_id ? std::nullopt : conversation_id,
                  .agent_id = agent_id,
                  .agent_name = std::move(agent_name)};
  Result<void> stored =
      change_computer_grants(app, IfPoisoned::kRefuse, [&](std::vector<Consent>& consents) {
        consents.push_back(std::move(consent));
        return Result<bool>(true);
      });
  if (!stored)
    co_return fail(std::move(stored.error()));
  co_return AllowedComputer{.id = id->to_string(), .path = root, .agent_id = std::move(agent_id)};
}

Result<void> check_computer_grant(const framework::App& app, const boost::json::object& args) {
  std::array<std::string, 4> values;
  const std::array<std::string_view, 4> keys = {"computer_grant", "root", "conversation_id",
                                                "mode"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Result<std::string> value = checked_string(args, keys[i]);
    if (!value)
      return fail(std::move(value.error()));
    values[i] = std::move(*value);
  }
  const std::string& grant_id = values[0];
  const std::string& root = values[1];
  const std::string& conversation_id = values[2];
  if (values[3] != "full_access")
    return fail("Whole-computer access requires full access.");
  const Result<std::string> origin = current_grant_origin(app);
  if (!origin)
    return fail(origin.error());

  std::optional<std::string> agent_id;
  if (const boost::json::value* value = args.if_contains("agent_id"); value && value->is_string())
    agent_id = std::string(value->as_string());
  return change_computer_grants(
      app, IfPoisoned::kRefuse, [&](std::vector<Consent>& consents) -> Result<bool> {
        const auto consent = std::ranges::find(consents, grant_id, &Consent::id);
        if (consent == consents.end())
          return fail("Whole-computer access was not granted or has been revoked.");
        const bool unbound = !consent->agent_id && !consent->conversation_id;
        if (Result<void> matched =
                match_consent(*consent, *origin, root, conversation_id, agent_id);
            !matched)
          return fail(std::move(matched.error()));
        // Binding is saved; a failed save leaves the consent unbound.
        return unbound;
      });
}

}  // namespace tellune::screen
