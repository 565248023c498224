#pragma once

// Where the tests find the source tree's files and the programs this build made.

#include <string>
#include <string_view>

namespace tellune::testing {

// A file of the source tree, named from its root ("tests/support/url_node.js").
std::string source_file(std::string_view relative);

// A file of the build folder, named from its root ("tools/tellune-dev").
std::string built_file(std::string_view relative);

}  // namespace tellune::testing
