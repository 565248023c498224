#pragma once

// The approved local model and MCP services, as the settings keep them: the rules every record
// meets (its address on this computer's loopback host only), and the console's commands that
// list, approve and remove them. Approval always asks the person first.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "src/settings/list_records.hpp"

namespace tellune::local_work {

// `service` with its endpoint in normal form (host "localhost" as 127.0.0.1, no trailing "/"),
// or the message of the first rule it breaks. The proxy checks stored records again with it
// before every use, so a hand-edited settings file reaches nothing.
Result<settings::Service> validate_local_service(settings::Service service);

// The approved services; never fails (a damaged settings file reads as none).
std::vector<settings::Service> local_services(const framework::App& app);

// The warning the person answers before a validated service is approved.
framework::ConsentDialog local_service_dialog(const settings::Service& service);

// Validates `service`, asks the person, and stores it in place of any service with its id (the
// new one last); gives the saved services, or "Connection cancelled." unless the person chose
// to connect.
boost::asio::awaitable<Result<std::vector<settings::Service>>> local_save_service(
    framework::App app, settings::Service service);

// Removes the service with `id` (none is fine); gives the services that remain, or the
// settings store's error.
Result<std::vector<settings::Service>> local_remove_service(const framework::App& app,
                                                            std::string id);

}  // namespace tellune::local_work
