#include "src/local_stack/instance_status.hpp"

#include "platform/reachability.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/local_stack/platform_release.hpp"

namespace tellune::local_stack {
namespace {

// The release fields of an installed instance whose stack is `stack_dir`.
void read_release(const std::filesystem::path& stack_dir, InstanceStatus& status) {
  Result<std::optional<std::string>> version = read_env_platform_version(stack_dir);
  if (!version) {
    status.version_error = std::move(version.error().message);
    return;
  }
  status.version = std::move(*version);
  // A stack that records no release predates the record, so it is older than any release.
  status.can_update =
      !status.version || check_platform_release(*status.version, kPlatformRelease).has_value();
}

}  // namespace

Result<std::vector<InstanceStatus>> instance_statuses(const framework::App& app,
                                                      std::span<const Instance> instances) {
  std::vector<InstanceStatus> statuses;
  for (const Instance& instance : instances) {
    InstanceStatus status{.id = instance.id,
                          .name = instance.name,
                          .installed = instance.installed,
                          .target_version = std::string(kPlatformRelease)};
    if (instance.installed) {
      Result<std::filesystem::path> stack_dir = instance_stack_dir(app, instance);
      if (!stack_dir)
        return fail(stack_dir.error());
      read_release(*stack_dir, status);
    }
    const url::Url address = instance_loopback_url(instance);
    status.running = platform::probe_server_reachable(address).has_value();
    status.url = address.href();
    statuses.push_back(std::move(status));
  }
  return statuses;
}

boost::asio::awaitable<Result<std::vector<InstanceStatus>>> local_instances(framework::App app) {
  auto job = [app]() -> Result<std::vector<InstanceStatus>> {
    Result<std::vector<Instance>> instances = read_instances(app);
    if (!instances)
      return fail(instances.error());
    return instance_statuses(app, *instances);
  };
  co_return co_await app::run_blocking_job(app, std::move(job));
}

}  // namespace tellune::local_stack
