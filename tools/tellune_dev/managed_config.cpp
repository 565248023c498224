// tellune-dev managed-config: the organisation's managed configuration as the application reads
// it at start-up, from the program-data folder of this build (complaints on standard error).
//   managed-config   {"path":…,"server":…|null,"locked":…}

#include "src/app/managed_config.hpp"

#include <boost/json/object.hpp>

#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {

int run_managed_config(Args args) {
  if (!args.empty())
    return print_usage("managed-config");
  const shell_core::ManagedConfig config = app::read_managed_config();
  return print_json(boost::json::object{
      {"path", app::managed_config_path().string()},
      {"server", config.server ? boost::json::value(config.server->href()) : nullptr},
      {"locked", config.locked},
  });
}

}  // namespace tellune::dev
