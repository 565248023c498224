#pragma once

// Whole-computer access: the consents a person gives for an agent to work anywhere their
// account reaches, and the check every operation naming such a consent passes first.

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::screen {

// Accepts a call whose arguments name a whole-computer consent (`computer_grant`) that exists
// and belongs to the call's agent, conversation, server and working folder (`root`), in mode
// "full_access"; otherwise the refusal text for the person. Callers send a refusal as
// "denied" and, once accepted, work in the call's own `root`.
Result<void> check_computer_grant(const framework::App& app, const boost::json::object& args);

}  // namespace tellune::screen
