#include "src/local_stack/powershell_literal.hpp"

namespace tellune::local_stack {

std::string quote_powershell_literal(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char c : text) {
    quoted += c;
    if (c == '\'')
      quoted += '\'';
  }
  return quoted;
}

}  // namespace tellune::local_stack
