#include "tests/support/work_app.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "framework/headless/headless_backend.hpp"
#include "src/app/app_services.hpp"
#include "src/device/dispatch.hpp"
#include "src/shell/app_assembly.hpp"
#include "tests/support/async_test.hpp"

namespace tellune::testing {

WorkApp::WorkApp()
    : runtime_(std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 2})) {
  auto created = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(),
                                        framework::AppConfig{});
  if (!created)
    throw std::runtime_error(created.error().message);
  app_.emplace(*created);
  app_->manage(app::AsyncRuntime{runtime_});
  app_->manage(settings::SettingsStore(config_.path()));
  shell::manage_subsystem_states(*app_);
}

// A call's task still ends on the runtime's threads after its result went out; the runtime
// must not end on one of them.
WorkApp::~WorkApp() {
  app::release_application(app_, runtime_);
}

void WorkApp::grant(const std::string& path, settings::Grant::Mode mode) {
  const auto saved = app::settings_of(*app_).add_local_grant(path, mode);
  if (!saved)
    throw std::runtime_error(saved.error().message);
}

boost::json::object WorkApp::call(const std::string& op, boost::json::object args) {
  std::string text;
  device::ResultSender sender = [&text](device::DeviceFrame frame) {
    text = device::device_frame_text(frame);
    return true;
  };
  async::run(*runtime_, device::run_device_call(*app_, "c1", op, std::move(args), sender));
  return boost::json::parse(text).as_object();
}

std::string frame_outcome(const boost::json::object& frame) {
  if (frame.at("ok").as_bool())
    return boost::json::serialize(frame.at("value"));
  return boost::json::serialize(
      boost::json::object{{"error", frame.at("error")}, {"kind", frame.at("kind")}});
}

std::string frame_error(std::string_view message, std::string_view kind) {
  return boost::json::serialize(boost::json::object{{"error", message}, {"kind", kind}});
}

}  // namespace tellune::testing
