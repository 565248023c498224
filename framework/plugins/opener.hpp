#pragma once

// Opening an address with the person's default handler (the system browser for web addresses)
// through `xdg-open`, found on PATH. The address is passed as one argument, never through a
// shell.

#include <chrono>
#include <string_view>

#include "base/result.hpp"

namespace tellune::framework {

// How long open_url waits for `xdg-open` to end before taking a still running opener as one
// that has handed the address on.
inline constexpr std::chrono::milliseconds kOpenerWait{3000};

// Starts `xdg-open URL` and waits up to `wait` for it to end: a non-zero exit or a signal is
// the failure. An opener still running then is left to itself, since it may stay as long as
// the program it starts; its late failure is written to standard error as "opener: …". Fails
// too when `xdg-open` is not on PATH or cannot be started, and refuses a URL that is empty or
// would be read as an option.
Result<void> open_url(std::string_view url, std::chrono::milliseconds wait = kOpenerWait);

}  // namespace tellune::framework
