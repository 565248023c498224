// Every test program starts as the application does: writing to a child that has gone fails for
// the writer (EPIPE) instead of ending the program. Built into every test program, before main.

#include "platform/process.hpp"

namespace {

[[maybe_unused]] const bool kBrokenPipesIgnored = [] {
  tellune::platform::ignore_broken_pipes();
  return true;
}();

}  // namespace
