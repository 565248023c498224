// The IPC dispatcher alone, without a page or the bridge: name lookup, argument reading and
// the reply, for small synchronous commands called from the console window's page. Each
// iteration builds the invoke as the framework hands it over (name, argument object, caller,
// reply channel) and passes it to the application's handler.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "framework/app.hpp"
#include "framework/app_pages.hpp"
#include "framework/headless/headless_backend.hpp"
#include "src/app/app_services.hpp"
#include "src/shell/dispatcher.hpp"

namespace {
namespace json = boost::json;
using namespace tellune;

void Dispatch(benchmark::State& state, const std::string& name, const char* args_text) {
  auto app = framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(), {});
  if (!app) {
    state.SkipWithError(app.error().message.c_str());
    return;
  }
  std::optional<framework::App> owned = std::move(*app);
  auto runtime = std::make_shared<async::Runtime>(async::RuntimeOptions{.io_threads = 1});
  owned->manage(app::AsyncRuntime{runtime});
  framework::WindowOptions options;
  options.webview.label = "main";
  options.webview.url = framework::app_page_url("index.html");
  auto window = owned->create_window(std::move(options));
  if (!window) {
    state.SkipWithError(window.error().message.c_str());
    return;
  }
  const framework::CommandHandler handler = shell::invoke_handler(*owned);
  const json::value args = json::parse(args_text);
  const framework::Webview caller = window->webview();
  std::size_t replies = 0;
  for (auto _ : state) {
    framework::Invoke invoke{name, args, caller, framework::Reply(name, [&](std::string reply) {
                               benchmark::DoNotOptimize(reply.data());
                               ++replies;
                             })};
    benchmark::DoNotOptimize(handler.handle(invoke));
  }
  state.counters["replies"] = static_cast<double>(replies);
  (void)window->destroy();
  app::release_application(owned, runtime);
}

// No argument: lookup, the reply of a fixed record.
BENCHMARK_CAPTURE(Dispatch, onboarding_permissions, std::string("onboarding_permissions"), "{}");
// One count read from the argument object, then the body's error text as the reply.
BENCHMARK_CAPTURE(Dispatch, set_badge, std::string("set_badge"), R"({"count":3,"extra":true})");
// A calling window and a flag.
BENCHMARK_CAPTURE(Dispatch, set_quick_ask_pinned, std::string("set_quick_ask_pinned"),
                  R"({"pinned":true})");
// A name that is not a command: lookup only; the framework answers it.
BENCHMARK_CAPTURE(Dispatch, unknown, std::string("stop_conversation"), "{}");

}  // namespace
