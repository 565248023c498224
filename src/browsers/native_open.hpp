#pragma once

// Opening a native tab for the server's "browser.open": the calling conversation's own tab is
// resumed with a fresh lease, or, after the person's consent for the conversation, a new hidden
// child web view of the console window with its own data folder, the page script and the
// address rule is made and registered once its first page is usable.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"

namespace tellune::browsers {

// The consent a conversation needs before its first native tab opens.
framework::ConsentDialog native_tab_consent_dialog();

// {"id", "lease", "native": true, "reused"} or the refusal.
boost::asio::awaitable<Result<boost::json::object>> open_native_tab(framework::App app,
                                                                    boost::json::object args);

}  // namespace tellune::browsers
