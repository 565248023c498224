#include "src/shell/diagnostics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <cstdio>

#include "base/json/codec.hpp"
#include "base/url/percent_encode.hpp"
#include "base/url/url.hpp"
#include "platform/durable_file.hpp"
#include "src/agents/local_agents.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/local_stack/docker_failure.hpp"
#include "src/local_stack/stack_files.hpp"
#include "src/screen/readiness.hpp"
#include "tellune/build_config.hpp"

namespace tellune::shell {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::optional<fs::path> diagnostics_answer_path(const fs::path& answer) {
  if (answer.is_absolute())
    return answer;
  Result<url::Url> address = url::Url::parse(answer.native());
  if (!address || address->scheme() != "file")
    return std::nullopt;
  const std::string host = address->hostname();
  if (!host.empty() && host != "localhost")
    return std::nullopt;
  const std::string path = url::percent_decode(address->pathname());
  // A decoded NUL would cut the path short where the system reads it.
  if (path.find('\0') != std::string::npos)
    return std::nullopt;
  return fs::path(path);
}

asio::awaitable<std::optional<fs::path>> save_diagnostics_file(framework::App app) {
  framework::SaveDialog dialog{.title = "Lưu báo cáo chẩn đoán",
                               .proposed_name = std::string(kDiagnosticsFileName)};
  std::optional<fs::path> answer = co_await app::ask_save_path(app, std::move(dialog));
  if (!answer)
    co_return std::nullopt;
  co_return diagnostics_answer_path(*answer);
}

asio::awaitable<boost::json::object> diagnostics_document(framework::App app) {
  const screen::Readiness readiness = co_await screen::desktop_readiness(app);
  const std::vector<Result<agents::AgentStatus>> statuses =
      co_await agents::collect_agent_statuses(app);
  boost::json::array tools;
  for (const Result<agents::AgentStatus>& status : statuses) {
    if (status)
      tools.push_back(agents::agent_status_summary(*status));
    else
      tools.push_back(boost::json::object{{"error", status.error().message}});
  }
  const std::optional<local_stack::StackFailure> failure = local_stack::last_runtime_failure(app);
  co_return boost::json::object{
      {"version", build::kVersion},
      {"platform", build::kPlatform},
      {"readiness", json::to_value(readiness)},
      {"agents", std::move(tools)},
      {"last_local_runtime_failure",
       failure ? json::to_value(*failure) : boost::json::value(nullptr)},
  };
}

asio::awaitable<Result<void>> export_diagnostics(framework::App app) {
  const std::optional<fs::path> file = co_await save_diagnostics_file(app);
  if (!file)
    co_return Result<void>{};
  const std::string text = boost::json::serialize(co_await diagnostics_document(app)) + "\n";
  // Into the folder the person chose, which is not made anew when it has gone meanwhile.
  auto write = [file = *file, text]() -> Result<void> {
    if (const auto written = platform::replace_file(file, text, {.make_folders = false}); !written)
      return fail(local_stack::system_message(written.error().error));
    return {};
  };
  if (Result<void> written = co_await app::run_blocking_job(app, std::move(write)); !written)
    co_return fail("Could not save the diagnostics: " + written.error().message);
  co_return Result<void>{};
}

void spawn_diagnostics_export(const framework::App& app) {
  auto run = [](framework::App app) -> asio::awaitable<void> {
    if (Result<void> done = co_await export_diagnostics(app); !done) {
      const std::string line =
          "menu action export-diagnostics failed: " + done.error().message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      app::show_notice(app, {.title = kDiagnosticsFailedTitle,
                             .text = std::move(done.error().message),
                             .kind = framework::MessageKind::kWarning});
    }
  };
  asio::co_spawn(app::runtime_of(app).executor(), run(app), asio::detached);
}

}  // namespace tellune::shell
