#pragma once

// A headless application with what local work needs: its own async runtime and a settings
// store in a private folder, with the person's folder grants set by the test. Calls go through
// the real device-link dispatch, so the order of checks and the file operations run as they do
// for the server.

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.hpp"
#include "framework/app.hpp"
#include "src/settings/list_records.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::testing {

class WorkApp {
 public:
  WorkApp();
  ~WorkApp();
  WorkApp(const WorkApp&) = delete;
  WorkApp& operator=(const WorkApp&) = delete;

  const framework::App& app() const { return *app_; }
  async::Runtime& runtime() { return *runtime_; }

  // Adds the person's grant of `path` with `mode`, as the folder picker would.
  void grant(const std::string& path, settings::Grant::Mode mode);

  // The result frame of one server call, as the link would write it.
  boost::json::object call(const std::string& op, boost::json::object args);

 private:
  TempDir config_;
  std::shared_ptr<async::Runtime> runtime_;
  std::optional<framework::App> app_;
};

// What a result frame says, as compact text: the value, or the error and its kind.
std::string frame_outcome(const boost::json::object& frame);
// The text frame_outcome gives for a frame refused with `message` of `kind`.
std::string frame_error(std::string_view message, std::string_view kind = "denied");

}  // namespace tellune::testing
