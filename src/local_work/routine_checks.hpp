#pragma once

// Whether a routine's call is covered by an approval the person gave on this computer: the
// grant its work context names, compared by the routine rules with the device link's identity,
// the context, the folder and the operation, and then the folder itself opened without
// following links. Every check reads the store afresh, so a revocation counts from the next
// call on. Texts end without a period; callers send them as "denied".

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_work/local_work.hpp"

namespace tellune::local_work {

// The folder to work in (`root`, unchanged) when the grant named by `scope` allows `operation`
// there ("fs.read", "shell.run", ... or "routine.check"); otherwise the refusal. The file and
// command calls of a routine pass this before any work: a command run calls it with
// "shell.run" after its mode check, and works in the folder it gives.
Result<std::string> authorize_routine_operation(const framework::App& app,
                                                const RoutineContext& scope, std::string_view root,
                                                std::string_view operation);

}  // namespace tellune::local_work
