#pragma once

// The refusal of a server call this build cannot serve: the one answer for an operation name
// no route knows, and for the operations whose subsystem is not part of this build yet.

#include <string_view>

#include "base/result.hpp"

namespace tellune::app {

// "This computer's app does not do {op} yet. Update Tellune.", kind "denied".
Error not_supported_yet(std::string_view op);

}  // namespace tellune::app
