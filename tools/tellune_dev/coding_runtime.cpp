// tellune-dev coding-runtime: the private coding runtime under the data folder of the XDG
// variables, as the application finds and installs it.
//   coding-runtime find     {"runtime":{"node":…,"root":…}} or {"runtime":null}
//   coding-runtime ensure   the same after installing when needed, or {"error":…}

#include "src/agents/coding_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <optional>

#include "framework/headless/headless_backend.hpp"
#include "src/app/app_services.hpp"
#include "src/shell/app_assembly.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {

namespace {

boost::json::value runtime_json(const std::optional<agents::CodingRuntime>& runtime) {
  if (!runtime)
    return nullptr;
  return boost::json::object{{"node", runtime->node.string()}, {"root", runtime->root.string()}};
}

}  // namespace

int run_coding_runtime(Args args) {
  if (args.size() != 1 || (args[0] != "find" && args[0] != "ensure"))
    return print_usage("coding-runtime find|ensure");
  Result<framework::App> created = framework::App::create(
      std::make_unique<framework::headless::HeadlessBackend>(), framework::AppConfig{});
  if (!created)
    return print_error(created.error().message);
  // Moved, so that `app` alone holds the application when it is released below.
  std::optional<framework::App> app = std::move(*created);
  auto runtime = std::make_shared<async::Runtime>();
  app->manage(app::AsyncRuntime{runtime});
  shell::manage_subsystem_states(*app);

  Result<std::optional<agents::CodingRuntime>> found;
  if (args[0] == "find") {
    found = agents::find_coding_runtime(*app);
  } else {
    Result<agents::CodingRuntime> ensured =
        boost::asio::co_spawn(runtime->executor(), agents::ensure_coding_runtime(*app),
                              boost::asio::use_future)
            .get();
    found = ensured ? Result<std::optional<agents::CodingRuntime>>(*ensured)
                    : std::unexpected(ensured.error());
  }
  app::release_application(app, runtime);
  if (!found)
    return print_error(found.error().message);
  return print_json(boost::json::object{{"runtime", runtime_json(*found)}});
}

}  // namespace tellune::dev
