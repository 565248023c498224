#pragma once

// The small command bodies that come with the dispatcher.

#include <optional>
#include <string>

#include "framework/app.hpp"

namespace tellune::shell {

// Writes "<window label>: <message>" and a line feed to standard error, the message exactly as
// given (also empty or with line breaks).
void page_error(const framework::Window& window, const std::string& message);

// The saved server address as stored, or none when there is none (the managed configuration
// plays no part).
std::optional<std::string> server_url(const framework::App& app);

}  // namespace tellune::shell
