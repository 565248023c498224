#pragma once

// The application's permission sets: the files of capabilities/, compiled into the program.

#include <vector>

#include "base/result.hpp"
#include "framework/permissions.hpp"

namespace tellune::shell {

// Every set of every file, files in name order; an invalid file fails with its name.
Result<std::vector<framework::Capability>> app_capabilities();

}  // namespace tellune::shell
