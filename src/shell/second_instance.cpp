#include "src/shell/second_instance.hpp"

#include <cstdio>

#include "src/app/plugins.hpp"
#include "src/app/start_page.hpp"

namespace tellune::shell {

// The console comes forward before the links are routed: a link that opens the quick-ask panel
// must leave the panel in front, since the panel hides as soon as it loses the focus.
void on_second_instance(const framework::App& app, const framework::SecondStart& start) {
  if (auto shown = app::show_console(app); !shown)
    std::fprintf(stderr, "%s\n", shown.error().message.c_str());
  app::plugins_of(app).deep_links->handle_args(start.args);
}

void SecondStarts::heard(framework::SecondStart start) {
  std::lock_guard lock(mutex_);
  if (!app_) {
    waiting_.push_back(std::move(start));
    return;
  }
  app_->run_on_main([app = *app_, start = std::move(start)] { on_second_instance(app, start); });
}

void SecondStarts::attach(const framework::App& app) {
  std::lock_guard lock(mutex_);
  app_ = app;
  for (framework::SecondStart& start : waiting_)
    app.run_on_main([app, start = std::move(start)] { on_second_instance(app, start); });
  waiting_.clear();
}

}  // namespace tellune::shell
