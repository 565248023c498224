#include "src/app/call_refusal.hpp"

#include <string>

namespace tellune::app {

Error not_supported_yet(std::string_view op) {
  return Error{"This computer's app does not do " + std::string(op) + " yet. Update Tellune.",
               ErrorKind::kDenied};
}

}  // namespace tellune::app
