#pragma once

// The command `update_local`: after the person confirms, a registered instance is updated to
// the platform release this program carries, with a backup first. The update itself decides
// whether the instance may be updated; the command only refuses an instance that was never
// finished or that the organisation's managed server does not allow.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

inline constexpr char kUpdateButton[] = "Back up and update";
inline constexpr char kNotSetUp[] = "Finish setting up this instance first.";

// The confirmation asked before `instance` is updated.
framework::ConsentDialog update_dialog(const Instance& instance);

// True once the instance `instance_id` (any UUID form) was updated, false when the person
// declined. Errors: the registry's, kNotSetUp, the managed lock's notice (asked before the
// dialog and again before the update), an error of its own when the dialog's answer never came,
// and those of the update.
boost::asio::awaitable<Result<bool>> update_local(framework::App app, std::string instance_id);

}  // namespace tellune::local_stack
