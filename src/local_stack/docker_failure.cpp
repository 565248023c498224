#include "src/local_stack/docker_failure.hpp"

#include <initializer_list>

#include "base/text.hpp"

namespace tellune::local_stack {
namespace {

constexpr std::string_view kNetworkHint =
    "Check your connection or your organization's proxy settings, then retry.";

}  // namespace

FailureClass classify_output(std::string_view output) {
  const std::string text = ascii_lower(output);
  if (contains_any(text, {"no space left", "not enough space"}))
    return {"storage", "Free up storage and retry. Your workspace data is kept."};
  if (contains_any(text, {"credential"}) && contains_any(text, {"not found", "not installed"}))
    return {"credential_helper",
            "The local runtime could not find its sign-in helper. Retry preparing this computer."};
  if (contains_any(text, {"unauthorized", "authentication required"}))
    return {"registry_access",
            "The image download was refused. Check runtime sign-in or your organization's "
            "network policy."};
  if (contains_any(text, {"certificate", "proxyconnect"}) || contains_any(text, {"timeout"}))
    return {"network", kNetworkHint};
  return {"command",
          "Retry, or use Help \u2192 Export Diagnostics to share a report. Your workspace data is "
          "kept."};
}

std::string classify_docker_failure(const framework::App& app, std::string_view action,
                                    std::string_view output,
                                    std::optional<std::int32_t> exit_code) {
  const FailureClass found = classify_output(output);
  app.state<LastRuntimeFailure>().lock_ignoring_poison()->failure =
      StackFailure{std::string(action), std::string(found.category), exit_code};
  return "Could not " + std::string(action) + ". " + std::string(found.hint);
}

std::optional<StackFailure> last_runtime_failure(const framework::App& app) {
  return app.state<LastRuntimeFailure>().lock_ignoring_poison()->failure;
}

}  // namespace tellune::local_stack
