#pragma once

// The small command bodies that come with the dispatcher.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::shell {

// Writes "<window label>: <message>" and a line feed to standard error, the message as given
// (also empty) but with each line feed written as \n and each carriage return as \r, so that
// the page's text stays on its one line.
void page_error(const framework::Window& window, const std::string& message);

// Sends the console to `path` (navigate_main).
Result<void> open_in_console(const framework::App& app, const std::string& path);

// The saved server address as stored, or none when there is none (the managed configuration
// plays no part).
std::optional<std::string> server_url(const framework::App& app);

// The link's status as the pages read it; never fails.
boost::asio::awaitable<boost::json::value> device_status(framework::App app);

// One of "no_docker", "docker_stopped", "running", "ready", or the failure of the check.
boost::asio::awaitable<Result<std::string>> local_status(framework::App app);

}  // namespace tellune::shell
