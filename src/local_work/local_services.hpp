#pragma once

// The approved local model and MCP services, as the settings keep them.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/settings/list_records.hpp"

namespace tellune::local_work {

// The approved services; never fails (a damaged settings file reads as none).
std::vector<settings::Service> local_services(const framework::App& app);

// Removes the service with `id` (none is fine); gives the services that remain, or the
// settings store's error.
Result<std::vector<settings::Service>> local_remove_service(const framework::App& app,
                                                            std::string id);

}  // namespace tellune::local_work
