#pragma once

// What the pages show of each registered local instance (the IPC command `local_instances`):
// its loopback address and whether it answers there now, the platform release its stack
// records, and whether this program may update it to `kPlatformRelease`.

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

struct InstanceStatus {
  std::string id{};
  std::string name{};
  // instance_loopback_url as text.
  std::string url{};
  bool installed = false;
  // Whether `url` accepted a connection just now.
  bool running = false;
  // The release the stack's .env records, when it is valid; at most one of the two is set, and
  // neither for an instance that is not installed.
  std::optional<std::string> version{};
  // Why the stack's .env could not be read.
  std::optional<std::string> version_error{};
  std::string target_version{};
  // Installed, .env readable, and its release (if any) not newer than `target_version`.
  bool can_update = false;

  friend bool operator==(const InstanceStatus&, const InstanceStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(InstanceStatus, (),
                      (id, name, url, installed, running, version, version_error, target_version,
                       can_update))
TELLUNE_JSON_RECORD(InstanceStatus)

// One record per instance, in order, each probed in turn (up to two seconds for one that does
// not answer). Blocking. Only a stack folder that cannot be worked out fails, and the whole
// listing with it.
Result<std::vector<InstanceStatus>> instance_statuses(const framework::App& app,
                                                      std::span<const Instance> instances);

// The command: the registry read and described in one job of the blocking pool. Errors: the
// registry's text, instance_statuses' text, or the job's own failure.
boost::asio::awaitable<Result<std::vector<InstanceStatus>>> local_instances(framework::App app);

}  // namespace tellune::local_stack
