#include "src/local_work/local_services.hpp"

#include "src/shell/app_services.hpp"

namespace tellune::local_work {

std::vector<settings::Service> local_services(const framework::App& app) {
  return shell::settings_of(app).load_settings().settings.local_services;
}

Result<std::vector<settings::Service>> local_remove_service(const framework::App& app,
                                                            std::string id) {
  Result<settings::Settings> saved = shell::settings_of(app).local_remove_service(std::move(id));
  if (!saved)
    return fail(saved.error());
  return std::move(saved->local_services);
}

}  // namespace tellune::local_work
