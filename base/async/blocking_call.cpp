#include "base/async/blocking_call.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace tellune::async {
namespace {

// Per thread: how many ScopedDisallowBlocking are alive on it.
thread_local int disallowed = 0;

}  // namespace

ScopedDisallowBlocking::ScopedDisallowBlocking() {
  ++disallowed;
}

ScopedDisallowBlocking::~ScopedDisallowBlocking() {
  --disallowed;
}

ScopedAllowBlocking::ScopedAllowBlocking() : disallowed_(std::exchange(disallowed, 0)) {}

ScopedAllowBlocking::~ScopedAllowBlocking() {
  disallowed = disallowed_;
}

bool blocking_allowed() {
  return disallowed == 0;
}

void assert_blocking_allowed([[maybe_unused]] std::string_view what,
                             [[maybe_unused]] std::source_location caller) {
#ifndef NDEBUG
  if (blocking_allowed())
    return;
  std::fprintf(stderr, "%.*s waited on a thread that must not wait (%s:%u in %s)\n",
               static_cast<int>(what.size()), what.data(), caller.file_name(),
               static_cast<unsigned>(caller.line()), caller.function_name());
#if defined(__SANITIZE_ADDRESS__)
  // The path that led there is what needs moving off the thread.
  __sanitizer_print_stack_trace();
#endif
  std::abort();
#endif
}

}  // namespace tellune::async
