#include "src/screen/computer_access.hpp"

namespace tellune::screen {

// No consent can be stored yet, so none is found.
Result<void> check_computer_grant(const framework::App&, const boost::json::object&) {
  return fail("Whole-computer access was not granted or has been revoked.");
}

}  // namespace tellune::screen
