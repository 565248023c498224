#pragma once

// The quick TCP reachability probe behind the start page and the local status: does anything
// accept a TCP connection at a URL's host and port? It blocks its caller for at most two
// seconds, whatever the resolver or the network do.

#include "base/result.hpp"
#include "base/url/url.hpp"

namespace tellune::platform {

// Nothing when a TCP connection to the URL's host and port (the scheme's default port when the
// URL names none) succeeds: the host is resolved (a `localhost` name only to 127.0.0.1 and
// ::1), each address is tried in turn with a 1-second connect limit on a detached thread, and
// the answer is awaited for at most 2 seconds. Otherwise one of the messages:
// "{url} names no host.", "{url} names no port." or the unreachable notice naming the URL.
Result<void> probe_server_reachable(const url::Url& url);

}  // namespace tellune::platform
