#pragma once

// The deployment template of local server instances: the Compose file of deployment/, compiled
// into the program so that an installed copy needs no data folder.

#include <span>
#include <string_view>

#include "src/app/embedded_ui.hpp"

namespace tellune::local_stack {

using app::EmbeddedFile;

// Every file of deployment/ as it was at build time, in path order.
std::span<const EmbeddedFile> deployment_files();

// The bytes of deployment/docker-compose.yml.
std::string_view deployment_template();

}  // namespace tellune::local_stack
