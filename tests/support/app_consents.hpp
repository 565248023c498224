#pragma once

// Every consent the application asks, as its subsystems build it, for the tests that hold each
// one to the promises of a consent.

#include <ostream>
#include <string>
#include <vector>

#include "framework/dialog.hpp"

namespace tellune::testing {

struct NamedConsent {
  // A test name: letters only.
  std::string name;
  framework::ConsentDialog dialog;
};

std::vector<NamedConsent> every_consent();

// How a test names the case.
inline void PrintTo(const NamedConsent& consent, std::ostream* out) {
  *out << consent.name;
}

}  // namespace tellune::testing
