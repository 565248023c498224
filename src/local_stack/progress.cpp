#include "src/local_stack/progress.hpp"

namespace tellune::local_stack {

void send_local_progress(const framework::App& app, const Progress& progress) {
  app.emit_to("main", kProgressEvent, json::to_value(progress));
}

void emit_local_progress(const framework::App& app, ProgressStep step,
                         std::optional<std::string> detail) {
  send_local_progress(app, Progress{.step = step, .detail = std::move(detail)});
}

ProgressSink progress_to_main(const framework::App& app) {
  // Weak: a sink kept by a run must not keep the application alive.
  return [weak = app.weak()](const Progress& progress) {
    if (std::optional<framework::App> app = weak.lock())
      send_local_progress(*app, progress);
  };
}

}  // namespace tellune::local_stack
