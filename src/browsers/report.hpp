#pragma once

// Failures of background and best-effort steps of the browsers: one line on standard error,
// the step's fixed prefix and the error, and the step goes on.

#include <cstdio>
#include <string_view>

#include "base/result.hpp"

namespace tellune::browsers {

inline void report(std::string_view prefix, const Error& error) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(),
               error.message.c_str());
}

}  // namespace tellune::browsers
