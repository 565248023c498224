#pragma once

// What the device link uses of local work on this computer: the access modes folder work
// supports, announced in the device link's hello.

#include <string>
#include <vector>

namespace tellune::local_work {

// The folder access modes that local work supports, in the order announced: "read_only" and
// "full_access" ("workspace_write" is not offered).
std::vector<std::string> access_mode_text();

}  // namespace tellune::local_work
