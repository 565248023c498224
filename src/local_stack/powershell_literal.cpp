#include "src/local_stack/powershell_literal.hpp"

namespace tellune::local_stack {
namespace {

// The length of the single quote that begins `text`, 0 for none: the apostrophe, or one of
// U+2018 to U+201B, which PowerShell also takes as quotes (E2 80 98 to E2 80 9B in UTF-8).
std::size_t quote_at(std::string_view text) {
  if (text.starts_with('\''))
    return 1;
  if (text.size() >= 3 && text[0] == '\xE2' && text[1] == '\x80' &&
      static_cast<unsigned char>(text[2]) >= 0x98 && static_cast<unsigned char>(text[2]) <= 0x9B)
    return 3;
  return 0;
}

}  // namespace

std::string quote_powershell_literal(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  while (!text.empty()) {
    const std::size_t quote = quote_at(text);
    const std::size_t length = quote == 0 ? 1 : quote;
    quoted.append(text.substr(0, length));
    if (quote != 0)
      quoted.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return quoted;
}

}  // namespace tellune::local_stack
