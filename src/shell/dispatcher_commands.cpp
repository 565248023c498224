#include "src/shell/dispatcher_commands.hpp"

#include <cstdio>

#include "src/shell/app_services.hpp"

namespace tellune::shell {

void page_error(const framework::Window& window, const std::string& message) {
  // One write, so that lines of concurrent writers do not interleave.
  const std::string line = window.label() + ": " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> server_url(const framework::App& app) {
  std::optional<std::string> saved = settings_of(app).load_settings().settings.server_url;
  if (saved && saved->empty())
    return std::nullopt;
  return saved;
}

}  // namespace tellune::shell
