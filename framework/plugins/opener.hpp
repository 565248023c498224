#pragma once

// Opening an address with the person's default handler (the system browser for web addresses)
// through `xdg-open`, found on PATH. The address is passed as one argument, never through a
// shell.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "base/result.hpp"

namespace tellune::framework {

// How long open_url waits for `xdg-open` to end before taking a still running opener as one
// that has handed the address on.
inline constexpr std::chrono::milliseconds kOpenerWait{3000};

// Starts `xdg-open URL` and awaits its end for up to `wait`, holding no thread: a non-zero exit
// or a signal is the failure. An opener still running then is left to itself, since it may stay
// as long as the program it starts; its late failure is written to standard error as
// "opener: …". The opener runs outside the containment of this program's runs: it hands on to a
// program meant to outlive it. Fails too when `xdg-open` is not on PATH or cannot be started,
// and refuses a URL that is empty or would be read as an option.
boost::asio::awaitable<Result<void>> open_url(std::string url,
                                              std::chrono::milliseconds wait = kOpenerWait);

// open_url as a task of its own on `executor`, for callers that answer nobody: a failure is the
// line "{context}{error}" on standard error.
void spawn_open_url(const boost::asio::any_io_executor& executor, std::string url,
                    std::string context);

}  // namespace tellune::framework
