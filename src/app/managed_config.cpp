#include "src/app/managed_config.hpp"

#include <boost/describe/class.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "platform/dirs.hpp"

namespace tellune::app {
namespace {

// The file's record as it is written; the name is the one its errors show.
struct Raw {
  std::optional<std::string> serverUrl;
  bool serverLocked = false;
};
BOOST_DESCRIBE_STRUCT(Raw, (), (serverUrl, serverLocked))
TELLUNE_JSON_RECORD(Raw, .defaults = true)

// The file's bytes, or none when it is missing, is not a readable file or is not UTF-8: an
// organisation's file that cannot be read is treated as absent, never as a complaint.
std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error))
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  std::string text = std::move(bytes).str();
  if (!is_valid_utf8(text))
    return std::nullopt;
  return text;
}

}  // namespace

ManagedReading read_managed_file(const std::filesystem::path& file) {
  std::optional<std::string> text = read_text(file);
  if (!text)
    return {};
  Result<Raw> raw = json::read<Raw>(*text);
  if (!raw)
    return {.config = {}, .complaint = file.string() + ": Not a policy: " + raw.error().message};
  std::optional<std::string_view> address;
  if (raw->serverUrl)
    address = *raw->serverUrl;
  Result<shell_core::ManagedConfig> config = shell_core::normalize_managed_server_address(
      address, raw->serverLocked, std::nullopt, /*allow_local_network=*/false);
  if (!config)
    return {.config = {}, .complaint = file.string() + ": " + config.error().message};
  return {.config = std::move(*config), .complaint = std::nullopt};
}

std::filesystem::path managed_config_path() {
  return platform::program_data_dir() / "managed.json";
}

shell_core::ManagedConfig read_managed_config() {
  ManagedReading reading = read_managed_file(managed_config_path());
  if (reading.complaint)
    std::fprintf(stderr, "%s\n", reading.complaint->c_str());
  return std::move(reading.config);
}

std::optional<std::string> managed_lock_notice(const framework::App& app, const url::Url& server) {
  if (shell_core::same_server(managed_config_copy(app), server))
    return std::nullopt;
  return std::string(kManagedLockNotice);
}

shell_core::ManagedConfig managed_config_copy(const framework::App& app) {
  // The record is only ever replaced whole, so a poisoned lock still holds a sound value.
  return *app.state<shell_core::ManagedConfig>().lock_ignoring_poison();
}

}  // namespace tellune::app
