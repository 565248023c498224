#include "src/shell/sign_in_commands.hpp"

#include <cstdio>

#include "framework/plugins/opener.hpp"
#include "shell_core/sign_in.hpp"
#include "src/app/app_services.hpp"

namespace tellune::shell {
namespace {

void write_line(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(text.size()), text.data());
}

std::optional<url::Url> saved_server(const framework::App& app) {
  const std::optional<std::string> server =
      app::settings_of(app).load_settings().settings.server_url;
  if (!server)
    return std::nullopt;
  auto parsed = url::Url::parse(*server);
  return parsed ? std::optional<url::Url>(std::move(*parsed)) : std::nullopt;
}

void start_browser_sign_in(const framework::App& app, const url::Url& page) {
  if (auto cleared = shell_core::clear_sign_in_proof(app::sign_in_proof_of(app)); !cleared) {
    write_line("Could not start sign-in: ", cleared.error().message);
    return;
  }
  auto secret = shell_core::new_sign_in_secret();
  if (!secret) {
    write_line("Could not start sign-in: ", secret.error().message);
    return;
  }
  // A poisoned state keeps no secret; the browser still opens and that callback is dropped.
  if (auto pending = app::pending_sign_in_of(app).lock())
    **pending = *secret;
  const url::Url sign_in = shell_core::sign_in_url(page, *secret);
  // The navigation handler runs on the main thread: the opener is awaited elsewhere.
  framework::spawn_open_url(app::runtime_of(app).executor(), sign_in.href(),
                            "Could not open the sign-in in your browser: ");
}

}  // namespace

bool intercept_provider_sign_in(const framework::App& app, const std::string& url) {
  auto page = url::Url::parse(url);
  if (!page || !shell_core::is_provider_login_url(saved_server(app), *page))
    return true;
  start_browser_sign_in(app, *page);
  return false;
}

Result<std::string> oauth_verifier(const framework::App& app, const std::string& code) {
  return shell_core::take_sign_in_proof(app::sign_in_proof_of(app), code);
}

boost::asio::awaitable<Result<void>> open_consent(std::string url) {
  auto page = shell_core::check_provider_page_url(url);
  if (!page)
    co_return fail(page.error());
  co_return co_await framework::open_url(page->href());
}

}  // namespace tellune::shell
