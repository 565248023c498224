#pragma once

// The page the console opens on: the server's dashboard when the server answers, otherwise the
// application's own local start page with a notice that the page collects once. Also the
// showing (or re-creating) of the console window on request.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "framework/app.hpp"

namespace tellune::app {

// The notice the local start page collects with the `startup_notice` command; at most one,
// delivered once. A managed state the assembly registers empty; the setup sequence keeps the
// first notice, and show_console replaces it when it has to create the console window.
struct StartupNotice {
  std::optional<std::string> text;
};

struct StartPage {
  // The server's dashboard, or local_start_page_url().
  std::string url;
  bool local = false;
  std::optional<std::string> notice;

  friend bool operator==(const StartPage&, const StartPage&) = default;
};

// "tellune://localhost/index.html": the local start page as the console window loads it.
std::string local_start_page_url();

// The relative reference "dashboard" resolved against `server` (a server ending in "/" gains
// "dashboard" after it; the last segment of one that does not is replaced); the server itself
// should that fail.
std::string dashboard_url(const url::Url& server);

// The reachability probe of a console about to open on the server's pages, made where the
// console is opened (on the window loop too): the window waits for its page either way, and the
// probe, which ends within 2 seconds, decides which page that is. The one wait the loop keeps.
Result<void> probe_before_opening(const url::Url& server);

// The start page for the saved server (none or an empty text: the local start page without a
// notice). Probes the server, blocking for up to 2 seconds: reachable gives its dashboard,
// otherwise the local start page with the probe's message as the notice.
StartPage start_url(const std::optional<std::string>& server);

// Brings the console window "main" to the front when it exists (the notice stays as it is);
// otherwise works out the start page of the saved server afresh, keeps its notice in
// StartupNotice (or clears it) and creates the window on it. Gives the first failure's text.
Result<void> show_console(const framework::App& app);

// Keeps `text` (or none) as the notice the local start page collects next; a poisoned state
// keeps nothing.
void keep_startup_notice(const framework::App& app, std::optional<std::string> text);

// Takes the notice out of the state, leaving it empty; none when there was none or the lock is
// poisoned. The body of the `startup_notice` command.
std::optional<std::string> startup_notice(framework::Managed<StartupNotice>& state);

}  // namespace tellune::app
