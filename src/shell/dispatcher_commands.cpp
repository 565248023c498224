#include "src/shell/dispatcher_commands.hpp"

#include <cstdio>

#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/app/navigation.hpp"
#include "src/shell/local_status.hpp"

namespace tellune::shell {

void page_error(const framework::Window& window, const std::string& message) {
  // One write, so that lines of concurrent writers do not interleave. A page's line breaks are
  // escaped: otherwise its text could pass for lines the application wrote.
  std::string line = window.label() + ": ";
  for (const char c : message) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<void> open_in_console(const framework::App& app, const std::string& path) {
  return app::navigate_main(app, path);
}

std::optional<std::string> server_url(const framework::App& app) {
  std::optional<std::string> saved = app::settings_of(app).load_settings().settings.server_url;
  if (saved && saved->empty())
    return std::nullopt;
  return saved;
}

boost::asio::awaitable<boost::json::value> device_status(framework::App app) {
  co_return app::device_status_json(co_await app::device_status(std::move(app)));
}

boost::asio::awaitable<Result<std::string>> local_status(framework::App app) {
  Result<local_stack::DockerStatus> status = co_await shell::local_docker_status(app);
  if (!status)
    co_return fail(std::move(status.error()));
  co_return std::string(local_stack::docker_status_text(*status));
}

}  // namespace tellune::shell
