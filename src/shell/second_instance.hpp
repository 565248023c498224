#pragma once

// What the running copy does when the program is started again: the console window comes to the
// front and the second copy's links go to the deep-link plugin.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/app.hpp"
#include "framework/plugins/single_instance.hpp"

namespace tellune::shell {

// Shows the console (creating it on the start page when it is missing), then hands the
// arguments to the deep-link plugin; a failure to show the console is written to standard
// error. The working folder is not used. Runs on the main thread.
void on_second_instance(const framework::App& app, const framework::SecondStart& start);

// Carries the second starts that the single-instance guard hears on its own thread over to the
// application's main thread. The guard is taken before the application exists, so starts heard
// before attach() wait for it; attach() comes once the setup has made the console window.
class SecondStarts {
 public:
  void heard(framework::SecondStart start);
  void attach(const framework::App& app);

 private:
  std::mutex mutex_;
  std::optional<framework::App> app_;
  std::vector<framework::SecondStart> waiting_;
};

}  // namespace tellune::shell
