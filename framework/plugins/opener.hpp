#pragma once

// Opening an address with the person's default handler (the system browser for web addresses)
// through `xdg-open`, found on PATH. The address is passed as one argument, never through a
// shell.

#include <string_view>

#include "base/result.hpp"

namespace tellune::framework {

// Starts `xdg-open URL` and returns once it has started; it is not waited for, since it may
// stay as long as the browser it starts. Fails when `xdg-open` is not on PATH or cannot be
// started, and refuses a URL that is empty or would be read as an option. A non-zero exit of
// `xdg-open` later is written to standard error as "opener: …".
Result<void> open_url(std::string_view url);

}  // namespace tellune::framework
