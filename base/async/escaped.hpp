#pragma once

// What the runtime does with an exception that escaped a task or a job with no one left to
// receive it: a Panic was already reported by the panic hook when it was raised; anything
// else is written to standard error as one line. The thread goes on either way.

#include <exception>

namespace tellune::async {

void report_escaped(std::exception_ptr failure) noexcept;

}  // namespace tellune::async
