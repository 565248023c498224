#pragma once

// The registry of local server instances, `local-instances.json` in the configuration folder,
// and the questions the shell asks of it: which instances exist, which one serves the saved
// server, where an instance's stack folder is, and which ports a new instance gets. Every call
// reads the file afresh; nothing is cached. The file is written only by the set-up of a new
// instance, replaced whole under a lock of every process that changes it, so a reader sees the
// old or the new registry whole, even after a power cut, and no change is lost to another.
//
// Ids other than "legacy" are UUIDs in any of their four text forms; they are read into the
// canonical form (lower-case, hyphenated), so that one instance has one folder and one project
// name whichever form a hand edit used, and two spellings of one id count as a duplicate.
//
// The file is a JSON array of instances, each an object with the keys of `Instance` in any
// order (unknown keys ignored, a repeated key an error, all five required) or an array of its
// five values in member order. A missing file is an empty registry. An installation in the
// data folder's `local-stack` (holding `docker-compose.yml`) that the registry does not list is
// adopted as the instance "legacy" on every read, without writing the file.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "base/url/url.hpp"
#include "framework/app.hpp"

namespace tellune::local_stack {

// One local server instance.
struct Instance {
  // "legacy" for the adopted installation, otherwise a UUID.
  std::string id{};
  // The name shown to the person.
  std::string name{};
  // Loopback ports of the web console and of the API.
  std::uint16_t frontend_port = 0;
  std::uint16_t api_port = 0;
  // Whether its set-up has finished.
  bool installed = false;

  friend bool operator==(const Instance&, const Instance&) = default;
};
BOOST_DESCRIBE_STRUCT(Instance, (), (id, name, frontend_port, api_port, installed))
TELLUNE_JSON_RECORD(Instance)

inline constexpr std::string_view kLegacyInstanceId = "legacy";

// The record of the adopted installation: "legacy", "Tellune (existing installation)", ports
// 3000 and 8000, installed.
Instance legacy_instance();

// The registry rules, first failure wins, over the instances in order: an id other than
// "legacy" that is no UUID ("Invalid local instance id."); an id seen before, a name that is
// blank, longer than 80 characters or holds a control character ("Invalid or duplicate local
// instance."); a port below 1024 or seen before among all ports ("Local instances have invalid
// or overlapping ports.").
Result<void> validate_instances(std::span<const Instance> instances);

// The canonical form of an instance id: a UUID in any text form as lower-case hyphenated text;
// "legacy" and text that is no UUID unchanged.
std::string canonical_instance_id(std::string_view id);

// The registry of `{config_dir}/local-instances.json`, with the installation of
// `{data_dir}/local-stack` adopted, validated. Errors: the system's text for an unreadable file,
// "Cannot read local instance registry: {reason}" for a file that is not the registry, and the
// rules' texts.
Result<std::vector<Instance>> read_instances(const std::filesystem::path& config_dir,
                                             const std::filesystem::path& data_dir);
// The same in the application's configuration and data folders.
Result<std::vector<Instance>> read_instances(const framework::App& app);

// Validates `instances` and writes them to `file` as a pretty-printed JSON array, creating its
// folder, replacing the file whole. Errors: the rules' texts (nothing written), "No instance
// configuration directory." for a path without a folder, or "Cannot save local instances:
// {the system's message}" (the old registry stays as it was).
Result<void> save_instances(const std::filesystem::path& file, std::span<const Instance> instances);

// Changes the registry of `{config_dir}` (with the installation of `{data_dir}` adopted) under a
// lock that every process takes, so that two of them adding instances at once lose none: reads
// it, lets `change` edit it and saves it, and answers it as saved. A failure of `change` ends it
// with its text and nothing written; the other texts are those of read_instances and
// save_instances, and "Cannot save local instances: {the system's message}" when the lock
// cannot be had.
using InstancesChange = std::function<Result<void>(std::vector<Instance>&)>;
Result<std::vector<Instance>> change_instances(const std::filesystem::path& config_dir,
                                               const std::filesystem::path& data_dir,
                                               const InstancesChange& change);
// The same in the application's configuration and data folders.
Result<std::vector<Instance>> change_instances(const framework::App& app,
                                               const InstancesChange& change);

// The ports a new instance may take: frontend `frontend_base + i` with API `api_base + i`.
struct PortPlan {
  std::uint16_t frontend_base = 3000;
  std::uint16_t api_base = 8000;
  // How many pairs are tried.
  std::uint16_t pairs = 1000;
};

// A new instance, not saved: a random id, `name` trimmed, installed false, and the first pair
// of the plan whose ports no instance of `instances` uses and both of which can be listened on
// at 127.0.0.1 at the same time (held only while they are tried). Errors: the rules' text for
// the name, or "No free local ports are available. Stop an unused application and retry.".
Result<Instance> allocate_instance(std::span<const Instance> instances, std::string_view name,
                                   PortPlan plan = {});

// The registered instance with the id `id` (any text form of a UUID), or "This local instance
// no longer exists."; the registry's error when it cannot be read.
Result<Instance> find_local_instance(const framework::App& app, std::string_view id);

// The stack folder of `instance` in the data folder `data_dir`: `local-stack` for "legacy",
// `local-stacks/{id}` for the others.
std::filesystem::path instance_stack_dir(const std::filesystem::path& data_dir,
                                         const Instance& instance);
// The same in the application's data folder.
Result<std::filesystem::path> instance_stack_dir(const framework::App& app,
                                                 const Instance& instance);

// "http://localhost:{frontend_port}/" for "legacy", "http://127.0.0.1:{frontend_port}/" for
// every other instance.
url::Url instance_loopback_url(const Instance& instance);

// The first instance whose loopback address has the origin of `server`; none without a server
// or a match.
std::optional<Instance> instance_serving(const std::optional<url::Url>& server,
                                         std::span<const Instance> instances);

// The registered instance that serves the saved server (settings read here), or none; the
// registry's error when it cannot be read.
Result<std::optional<Instance>> resolve_local_server(const framework::App& app);

}  // namespace tellune::local_stack
