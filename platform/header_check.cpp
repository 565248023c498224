#include "platform/header_check.hpp"

#include <algorithm>
#include <string>

namespace tellune::platform {

bool is_http_token(std::string_view text) {
  constexpr std::string_view kSeparators = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSeparators.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

Result<void> check_header(std::string_view name, std::string_view value) {
  if (!is_http_token(name)) {
    return fail("A header name is not a valid HTTP token.");
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail("The value of the header " + std::string(name) +
                " holds a line break or a NUL byte.");
  }
  return {};
}

}  // namespace tellune::platform
