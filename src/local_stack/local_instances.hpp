#pragma once

// The registry of local server instances, `local-instances.json` in the configuration folder,
// and the questions the shell asks of it: which instances exist, and which one serves the saved
// server. Every call reads the file afresh; nothing is cached. This module only reads; the file
// is written by the set-up of a new instance, through a temporary sibling renamed over it, so a
// reader sees the old or the new registry whole.
//
// The file is a JSON array of instances, each an object with the keys of `Instance` in any
// order (unknown keys ignored, a repeated key an error, all five required) or an array of its
// five values in member order. A missing file is an empty registry. An installation in the
// data folder's `local-stack` (holding `docker-compose.yml`) that the registry does not list is
// adopted as the instance "legacy" on every read, without writing the file.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <filesystem>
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

// The registry of `{config_dir}/local-instances.json`, with the installation of
// `{data_dir}/local-stack` adopted, validated. Errors: the system's text for an unreadable file,
// "Cannot read local instance registry: {reason}" for a file that is not the registry, and the
// rules' texts.
Result<std::vector<Instance>> read_instances(const std::filesystem::path& config_dir,
                                             const std::filesystem::path& data_dir);
// The same in the application's configuration and data folders.
Result<std::vector<Instance>> read_instances(const framework::App& app);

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
