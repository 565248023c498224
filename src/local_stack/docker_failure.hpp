#pragma once

// A failed command of the local server stack as one sentence for the person: the failure is
// sorted into a class by words in the command's error output, and the class's advice follows
// the failed action. The last failure is kept, in memory only, for the diagnostics export.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "framework/app.hpp"

namespace tellune::local_stack {

// The record of a failed command, written (never read) as {"action", "category", "exit_code"}.
struct StackFailure {
  // The action of the failed run, as in "download Tellune".
  std::string action;
  // "storage", "credential_helper", "registry_access", "network" or "command".
  std::string category;
  // The exit code; none for a command ended by a signal.
  std::optional<std::int32_t> exit_code;

  friend bool operator==(const StackFailure&, const StackFailure&) = default;
};
BOOST_DESCRIBE_STRUCT(StackFailure, (), (action, category, exit_code))
TELLUNE_JSON_RECORD(StackFailure)

// The managed state holding the last failure since the application started.
struct LastRuntimeFailure {
  std::optional<StackFailure> failure;
};

struct FailureClass {
  std::string_view category;
  std::string_view hint;
};

// The first class whose words the output holds (only ASCII letters compared case-blind):
// "no space left"/"not enough space": storage; "credential" with "not found"/"not installed":
// credential_helper; "unauthorized"/"authentication required": registry_access;
// "certificate"/"proxyconnect", then "timeout": network; anything else: command.
FailureClass classify_output(std::string_view output);

// "Could not {action}. {hint}" for a command that exited with `exit_code`, its class taken from
// `output` (its error stream); records the failure as the last one in `app`.
std::string classify_docker_failure(const framework::App& app, std::string_view action,
                                    std::string_view output, std::optional<std::int32_t> exit_code);

// A copy of the last recorded failure, or none.
std::optional<StackFailure> last_runtime_failure(const framework::App& app);

}  // namespace tellune::local_stack
