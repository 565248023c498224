#pragma once

// The ASCII tests the URL parser's files share. They take an int, so that the parser's
// end-of-input value reads as no letter and no digit, as every char does by its own value.

namespace tellune::url::detail {

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

inline char to_lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

}  // namespace tellune::url::detail
