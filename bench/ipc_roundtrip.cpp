// Page-to-native round trip of a small IPC command on the GTK backend: a real page calls
// `ping` through the bridge, the relay, the permission check and the dispatcher, and waits for
// the reply. Page clocks tick in whole milliseconds, so the page times a batch of sequential
// calls and each iteration is the batch's time per call; `median_ms` is the median iteration.
//
// Needs an X display; without DISPLAY it runs itself again under `xvfb-run -a`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <vector>

#include "framework/app.hpp"
#include "framework/app_pages.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace {
namespace json = boost::json;
using namespace tellune::framework;

constexpr const char* kPage = R"(<!doctype html><script>
const ipc = window.__TELLUNE_IPC__;
ipc.listen('go', async (e) => {
  const start = performance.now();
  for (let i = 0; i < e.payload.count; ++i)
    await ipc.invoke('ping', {n: i});
  ipc.invoke('report', {elapsed: performance.now() - start});
});
ipc.invoke('ready', {});
</script>)";

void IpcRoundTrip(benchmark::State& state) {
  gtk::GtkBackendOptions options;
  options.app_pages = [](std::string_view path) -> std::optional<AppPage> {
    if (path != "bench.html")
      return std::nullopt;
    return AppPage{kPage, "text/html"};
  };
  auto backend = gtk::GtkBackend::create(std::move(options));
  if (!backend) {
    state.SkipWithError(backend.error().message.c_str());
    return;
  }
  AppConfig config;
  config.capabilities = {
      Capability{"bench",
                 {"main"},
                 {},
                 {},
                 {"allow-ping", "allow-ready", "allow-report", "core:event:allow-listen"}}};
  auto app = App::create(std::move(*backend), std::move(config));
  double elapsed_ms = 0;
  app->set_command_handler(CommandHandler{
      .knows = [](std::string_view) { return true; },
      .handle =
          [&](Invoke& invoke) {
            if (invoke.name == "ping") {
              invoke.reply.resolve(invoke.args.at("n"));
            } else if (invoke.name == "ready") {
              invoke.reply.resolve(nullptr);
              app->exit(0);
            } else if (invoke.name == "report") {
              elapsed_ms = invoke.args.at("elapsed").to_number<double>();
              invoke.reply.resolve(nullptr);
              app->exit(0);
            } else {
              return false;
            }
            return true;
          },
  });
  WindowOptions window;
  window.inner_size = LogicalSize{400, 300};
  window.webview.label = "main";
  window.webview.url = app_page_url("bench.html");
  if (auto created = app->create_window(window); !created) {
    state.SkipWithError(created.error().message.c_str());
    return;
  }
  app->run();  // until the page is ready
  constexpr int kCalls = 2000;
  std::vector<double> per_call_ms;
  for (auto _ : state) {
    app->emit_to("main", "go", json::object{{"count", kCalls}});
    app->run();
    per_call_ms.push_back(elapsed_ms / kCalls);
    state.SetIterationTime(per_call_ms.back() / 1000.0);
  }
  std::ranges::sort(per_call_ms);
  state.counters["median_ms"] = per_call_ms[per_call_ms.size() / 2];
}

BENCHMARK(IpcRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    return 127;
  }
  // WebKitGTK's sandbox needs user namespaces that a root shell in a container lacks.
  if (geteuid() == 0)
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
