#include "tests/support/build_tree.hpp"

// Only this file is compiled knowing the two folders: a clone of the tree in another folder then
// shares the compiler cache for every other object of the tests.

namespace tellune::testing {

std::string source_file(std::string_view relative) {
  return std::string(TELLUNE_SOURCE_DIR) + "/" + std::string(relative);
}

std::string built_file(std::string_view relative) {
  return std::string(TELLUNE_BINARY_DIR) + "/" + std::string(relative);
}

}  // namespace tellune::testing
