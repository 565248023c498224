#include "src/shell/local_workspace.hpp"

#include "platform/reachability.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/app/console_grant.hpp"
#include "src/app/link_state.hpp"
#include "src/app/managed_config.hpp"
#include "src/app/start_page.hpp"
#include "src/local_stack/stack_actions.hpp"
#include "src/shell/server_switch.hpp"

namespace tellune::shell {
namespace {

namespace asio = boost::asio;
using local_stack::Instance;

constexpr std::string_view kOldLocalServer = "http://localhost:3000/";

asio::awaitable<Result<void>> start_instance(const framework::App& app, const Instance& instance) {
  auto job = [app, instance] { return local_stack::start_and_await_instance(app, instance); };
  co_return co_await app::run_blocking_job(app, std::move(job));
}

Result<void> allowed(const framework::App& app, const url::Url& address) {
  if (std::optional<std::string> refused = app::managed_lock_notice(app, address))
    return fail(*refused);
  return {};
}

// The console, its grant and the companion windows on the started workspace, unless the
// server was switched since `at_start` was read.
Result<void> open_workspace(const framework::App& app, const framework::Window& window,
                            const url::Url& address, const settings::Settings& at_start) {
  const settings::Settings now = app::settings_of(app).load_settings().settings;
  if (now.connection_revision != at_start.connection_revision)
    return fail(kConnectionChanged);
  if (Result<void> ok = allowed(app, address); !ok)
    return ok;
  if (Result<void> granted = app::grant_console(app, address.href()); !granted)
    return granted;
  // The dashboard's load brings the companion windows in line once it is in.
  return window.webview().navigate(app::dashboard_url(address));
}

}  // namespace

asio::awaitable<Result<void>> set_up_local(framework::App app, framework::Window window,
                                           local_stack::Owner owner) {
  if (Result<void> ok = allowed(app, *url::Url::parse(kOldLocalServer)); !ok)
    co_return ok;
  auto job = [app, owner = std::move(owner)] {
    return local_stack::set_up_local_stack(app, owner);
  };
  Result<url::Url> address = co_await app::run_blocking_job(app, std::move(job));
  if (!address)
    co_return fail(address.error());
  Result<void> switched =
      co_await leave_server(app, window, *address, std::nullopt, settings::Deployment::kLocal);
  if (!switched) {
    co_return fail(
        "The local workspace is installed and running, but this app did not switch "
        "to it: " +
        switched.error().message);
  }
  co_return switched;
}

asio::awaitable<Result<void>> use_local(framework::App app, framework::Window window,
                                        std::optional<std::string> instance_id) {
  const std::optional<std::string> wanted =
      instance_id ? std::optional(local_stack::canonical_instance_id(*instance_id)) : std::nullopt;
  const settings::Settings saved = app::settings_of(app).load_settings().settings;
  if (saved.deployment == settings::Deployment::kLocal) {
    Result<std::optional<Instance>> current = local_stack::resolve_local_server(app);
    if (!current)
      co_return fail(current.error());
    const std::optional<Instance>& instance = *current;
    if (instance && instance->installed &&
        (wanted ? *wanted == instance->id
                : local_stack::instance_loopback_url(*instance).href() == kOldLocalServer)) {
      Result<bool> resumed = co_await await_local_workspace(app, window);
      if (!resumed)
        co_return fail(resumed.error());
      co_return Result<void>{};
    }
  }

  url::Url target = *url::Url::parse(kOldLocalServer);
  if (wanted) {
    Result<Instance> instance = local_stack::find_local_instance(app, *wanted);
    if (!instance)
      co_return fail(instance.error());
    if (!instance->installed)
      co_return fail("Finish setting up this instance first.");
    target = local_stack::instance_loopback_url(*instance);
    if (Result<void> ok = allowed(app, target); !ok)
      co_return ok;
    if (Result<void> started = co_await start_instance(app, *instance); !started)
      co_return started;
  }
  auto probe = [target] { return platform::probe_server_reachable(target); };
  if (Result<void> reachable = co_await app::run_blocking_job(app, std::move(probe)); !reachable)
    co_return reachable;
  co_return co_await leave_server(app, window, target, std::nullopt, settings::Deployment::kLocal);
}

asio::awaitable<Result<bool>> resume_local(framework::App app, framework::Window window) {
  co_return co_await await_local_workspace(app, window);
}

asio::awaitable<Result<bool>> await_local_workspace(framework::App app, framework::Window window) {
  const settings::Settings at_start = app::settings_of(app).load_settings().settings;
  if (at_start.deployment != settings::Deployment::kLocal)
    co_return false;
  Result<std::optional<Instance>> current = local_stack::resolve_local_server(app);
  if (!current)
    co_return fail(current.error());
  if (!*current || !(*current)->installed)
    co_return false;
  const Instance instance = **current;
  const url::Url address = local_stack::instance_loopback_url(instance);
  if (Result<void> ok = allowed(app, address); !ok)
    co_return fail(ok.error());
  if (Result<void> started = co_await start_instance(app, instance); !started)
    co_return fail(started.error());

  // Held only now, not while the instance started, so that a switch could happen meanwhile.
  const auto guard = co_await app::lock_device_state(app);
  if (Result<void> opened = open_workspace(app, window, address, at_start); !opened)
    co_return fail(opened.error());
  co_return true;
}

}  // namespace tellune::shell
