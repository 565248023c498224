#pragma once

// Release numbers of the Morvik platform that a local instance runs: three dot-separated
// decimal numbers, the first always 1 ("1.90.1"). An instance's stack records its release in
// the `MORVIK_VERSION=` line of its `.env`; this program installs and updates to
// `kPlatformRelease`, and never moves an instance backwards.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/local_stack/instance_compose.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

// The platform release that this program installs and updates to.
inline constexpr std::string_view kPlatformRelease = "1.90.1";

inline constexpr std::string_view kInvalidRelease = "The platform release version is invalid.";
inline constexpr std::string_view kUnreadableRelease = "The platform version was not readable.";
inline constexpr std::string_view kNewerRelease =
    "This workspace uses a newer platform release. Update the Tellune app before updating this "
    "workspace; its database was not changed.";

struct PlatformVersion {
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend auto operator<=>(const PlatformVersion&, const PlatformVersion&) = default;
};

// `text` exactly as written (no trimming): three parts of ASCII digits, each at most
// 4294967295, leading zeros allowed, the first one 1. Otherwise `kInvalidRelease`.
Result<PlatformVersion> parse_platform_version(std::string_view text);

// The release recorded in `{stack_dir}/.env`: the value of its first line that begins with
// "MORVIK_VERSION=", trimmed of white space and then of quotation marks at either end, when it
// is a valid release; none when that line's value is not one or there is no such line. Lines
// end at a line feed, a carriage return before it belonging to the line end. Errors: the
// system's message when the file cannot be read (a missing one included), or "The file is not
// valid UTF-8.".
Result<std::optional<std::string>> read_env_platform_version(
    const std::filesystem::path& stack_dir);

// Succeeds when `installed` is not newer than `target`; `kNewerRelease` when it is, and
// `kInvalidRelease` when either is not a valid release.
Result<void> check_platform_release(std::string_view installed, std::string_view target);

// The release the instance runs: the one its .env records, or else the one its installed app
// image reports, asked of a throw-away container that neither starts other services nor
// downloads anything (action "check the existing platform version", ten minutes). Errors:
// those of reading .env and of the run, kUnreadableRelease for an answer that is not UTF-8,
// kInvalidRelease for one that is no release once trimmed. Blocking.
Result<std::string> probe_platform_version(const framework::App& app, const StackPlace& place,
                                           const Instance& instance);

// Why a stack could not be switched to a new release.
struct ReleaseSwitchFailure {
  std::string message;
  // False only when .env already named the new release and the backup's could not be put
  // back: starting the stack then would run a release whose update never finished.
  bool old_release_in_place = true;
};

// Switches the stack in `stack_dir` to `release`: .env rewritten with "MORVIK_VERSION={release}"
// as its first line and every other line in order, line feeds only (through a unique
// ".env-version-{uuid}.pending", flushed before it is renamed over .env), then the update's
// docker-compose.update.yml renamed over docker-compose.yml. On any failure E, .env and then
// docker-compose.yml are copied back from `backup_dir`; a failed copy C gives "{E}. Could not
// restore the previous configuration: {C}" and the other copy is not tried.
std::expected<void, ReleaseSwitchFailure> set_env_platform_version(
    const std::filesystem::path& stack_dir, const std::filesystem::path& backup_dir,
    std::string_view release);

}  // namespace tellune::local_stack
