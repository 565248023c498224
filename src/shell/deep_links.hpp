#pragma once

// Links of the application's scheme: widget links (morvik://widget/chat, /inbox, /activity,
// /quick-ask) open a place in the console or the quick-ask panel; the sign-in callback
// (morvik://auth/callback) completes a browser sign-in. Links that are neither do nothing.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "framework/app.hpp"

namespace tellune::shell {

// One deep-link event: the first widget link that is handled ends it (a failed one too, with a
// line "widget: {message}" on standard error); without one, the first accepted sign-in
// callback keeps its proof and leads the console to the server's callback page.
void handle_deep_links(const framework::App& app, const std::vector<std::string>& links);

// A widget link with nothing else in it (no credentials, port, query or fragment): gives
// whether it was one, or its action's message.
Result<bool> route_deep_link(const framework::App& app, const url::Url& link);

// The widget links this process was started with, after the console window exists; each
// failure is a line "widget launch: {message}" on standard error.
void route_start_links(const framework::App& app);

}  // namespace tellune::shell
