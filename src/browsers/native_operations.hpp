#pragma once

// The server's "browser." operations on a native tab: open, release, heartbeat, control and
// the commands an agent drives the tab with.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::browsers {

boost::asio::awaitable<Result<boost::json::value>> serve_native(framework::App app, std::string op,
                                                                boost::json::object args);

// Closes every native tab and forgets the consents. Never fails: each failure goes to standard
// error.
void close_all_native_tabs(const framework::App& app);

}  // namespace tellune::browsers
