#include "base/async/escaped.hpp"

#include <cstdio>

#include "base/async/panic.hpp"

namespace tellune::async {

void report_escaped(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const Panic&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "async runtime: a task failed: %s\n", e.what());
  } catch (...) {
    std::fputs("async runtime: a task failed with an unknown exception\n", stderr);
  }
}

}  // namespace tellune::async
