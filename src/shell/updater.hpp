#pragma once

// The manual update check. This build does not update itself (its update verification key is
// empty), so the check makes no request: it tells the person that automatic updating is off
// and where a new installer can be had.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"

namespace tellune::shell {

inline constexpr char kNoAutoUpdateTitle[] = "Chưa có cập nhật tự động";
inline constexpr char kUpdateFailedTitle[] = "Cập nhật không thành công";

// The notice of check_for_update, naming the maker's web site.
framework::NoticeDialog no_auto_update_notice();

// Shows the notice without waiting for it to close.
boost::asio::awaitable<Result<void>> check_for_update(framework::App app);

// Runs check_for_update; a failure shows a box titled kUpdateFailedTitle with its text.
boost::asio::awaitable<void> update_task(framework::App app);

// Starts update_task, detached, on the application's runtime.
void spawn_update_task(const framework::App& app);

}  // namespace tellune::shell
