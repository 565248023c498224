// tellune-dev call OP ARGS_JSON: one server call through the real device-link dispatch on the
// headless backend; prints the result frame exactly as the link would send it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/json/codec.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/dirs.hpp"
#include "src/device/dispatch.hpp"
#include "src/shell/app_services.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {

int run_call(Args args) {
  if (args.size() != 2)
    return print_usage("call OP ARGS_JSON");
  Result<boost::json::object> call_args = json::read<boost::json::object>(args[1]);
  if (!call_args)
    return print_error(call_args.error().message);
  Result<framework::App> created = framework::App::create(
      std::make_unique<framework::headless::HeadlessBackend>(), framework::AppConfig{});
  if (!created)
    return print_error(created.error().message);
  std::optional<framework::App> app = std::move(*created);
  auto runtime = std::make_shared<async::Runtime>();
  app->manage(shell::AsyncRuntime{runtime});
  // Found the way the application finds it; a store holding the application itself would keep
  // it alive for ever.
  app->manage(settings::SettingsStore(platform::config_dir));

  std::string frame_text;
  device::ResultSender sender = [&frame_text](device::DeviceFrame frame) {
    frame_text = device::device_frame_text(frame);
    return true;
  };
  boost::asio::co_spawn(runtime->executor(),
                        device::run_device_call(*app, "dev", std::string(args[0]),
                                                std::move(*call_args), std::move(sender)),
                        boost::asio::use_future)
      .get();
  std::puts(frame_text.c_str());
  shell::release_application(app, runtime);
  return 0;
}

}  // namespace tellune::dev
