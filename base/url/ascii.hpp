#pragma once

// The ASCII helpers the URL parser's files share. They take an int, so that they also take the
// parser's end-of-input value (-1), which is no digit and lowers to itself; a char reads the same
// either way.

namespace tellune::url::detail {

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

inline char to_lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

}  // namespace tellune::url::detail
