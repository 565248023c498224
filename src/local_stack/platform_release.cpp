#include "src/local_stack/platform_release.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include "base/text.hpp"
#include "src/local_stack/stack_files.hpp"

namespace tellune::local_stack {
namespace {

constexpr std::string_view kVersionKey = "MORVIK_VERSION=";

// One part of a release: digits only, within 32 bits.
std::optional<std::uint32_t> release_part(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The value of the first version line of `env`, trimmed; none without one.
std::optional<std::string_view> version_value(std::string_view env) {
  while (!env.empty()) {
    const std::size_t end = env.find('\n');
    const std::string_view line = env.substr(0, end);
    env = end == std::string_view::npos ? std::string_view() : env.substr(end + 1);
    if (!line.starts_with(kVersionKey))
      continue;
    // The trim takes a carriage return before the line feed too.
    std::string_view value = trim_white_space(line.substr(kVersionKey.size()));
    const std::size_t first = value.find_first_not_of("\"'");
    if (first == std::string_view::npos)
      return std::string_view();
    value = value.substr(first, value.find_last_not_of("\"'") - first + 1);
    return value;
  }
  return std::nullopt;
}

// The new .env: the version line first, then every other line of `old` unchanged, each ended
// by one line feed.
std::string env_with_release(std::string_view old, std::string_view release) {
  std::string text = std::string(kVersionKey) + std::string(release) + "\n";
  while (!old.empty()) {
    const std::size_t end = old.find('\n');
    std::string_view line = old.substr(0, end);
    old = end == std::string_view::npos ? std::string_view() : old.substr(end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (trim_white_space(line).starts_with(kVersionKey))
      continue;
    text.append(line);
    text += '\n';
  }
  return text;
}

// .env rewritten for `release`; tells whether the old .env had been replaced when it failed.
Result<void> write_env_release(const std::filesystem::path& stack_dir, std::string_view release,
                               bool& replaced) {
  const std::filesystem::path env = stack_dir / ".env";
  Result<std::optional<std::string>> old = read_utf8_file(env);
  if (!old)
    return fail(old.error());
  if (!*old)
    return fail(system_message(ENOENT));
  if (!parse_platform_version(release))
    return fail(std::string(kInvalidRelease));
  if (Result<void> written = replace_file_durably(env, env_with_release(**old, release)); !written)
    return written;
  replaced = true;
  std::error_code error;
  std::filesystem::rename(stack_dir / "docker-compose.update.yml", stack_dir / "docker-compose.yml",
                          error);
  if (error)
    return fail(system_message(error.value()));
  return {};
}

}  // namespace

Result<PlatformVersion> parse_platform_version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos))
      return fail(std::string(kInvalidRelease));
    const std::optional<std::uint32_t> part = release_part(text.substr(0, dot));
    if (!part)
      return fail(std::string(kInvalidRelease));
    parts[i] = *part;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  if (parts[0] != 1)
    return fail(std::string(kInvalidRelease));
  return PlatformVersion{.major = parts[0], .minor = parts[1], .patch = parts[2]};
}

Result<std::optional<std::string>> read_env_platform_version(
    const std::filesystem::path& stack_dir) {
  Result<std::optional<std::string>> env = read_utf8_file(stack_dir / ".env");
  if (!env)
    return fail(env.error());
  if (!*env)
    return fail(system_message(ENOENT));
  const std::optional<std::string_view> value = version_value(**env);
  if (!value || !parse_platform_version(*value))
    return std::optional<std::string>();
  return std::optional<std::string>(*value);
}

Result<void> check_platform_release(std::string_view installed, std::string_view target) {
  const Result<PlatformVersion> have = parse_platform_version(installed);
  const Result<PlatformVersion> carried = parse_platform_version(target);
  if (!have || !carried)
    return fail(std::string(kInvalidRelease));
  if (*have > *carried)
    return fail(std::string(kNewerRelease));
  return {};
}

Result<std::string> probe_platform_version(const framework::App& app, const StackPlace& place,
                                           const Instance& instance) {
  Result<std::optional<std::string>> recorded = read_env_platform_version(place.folder);
  if (!recorded)
    return fail(recorded.error());
  if (*recorded)
    return std::move(**recorded);
  Result<platform::Command> command = instance_compose_command(
      app, place, instance,
      {"run", "--rm", "--no-deps", "--pull", "never", "-T", "--entrypoint", "python", "app", "-c",
       "from app import __version__; print(__version__)"});
  if (!command)
    return fail(command.error());
  Result<StackOutput> output =
      run_stack_command(app, {.command = std::move(*command),
                              .timeout = std::chrono::minutes(10),
                              .action = "check the existing platform version"});
  if (!output)
    return fail(output.error());
  if (!is_valid_utf8(output->stdout_bytes))
    return fail(std::string(kUnreadableRelease));
  const std::string_view answer = trim_white_space(output->stdout_bytes);
  if (!parse_platform_version(answer))
    return fail(std::string(kInvalidRelease));
  return std::string(answer);
}

std::expected<void, ReleaseSwitchFailure> set_env_platform_version(
    const std::filesystem::path& stack_dir, const std::filesystem::path& backup_dir,
    std::string_view release) {
  bool replaced = false;
  const Result<void> switched = write_env_release(stack_dir, release, replaced);
  if (switched)
    return {};
  const std::string& failure = switched.error().message;
  // The .env first: it decides which release a start runs.
  for (const char* name : {".env", "docker-compose.yml"}) {
    if (Result<void> copied = copy_file_durably(backup_dir / name, stack_dir / name); !copied) {
      return std::unexpected(ReleaseSwitchFailure{
          .message = std::string(without_full_stop(failure)) +
                     ". Could not restore the previous configuration: " + copied.error().message,
          .old_release_in_place = !replaced || std::string_view(name) != ".env"});
    }
  }
  return std::unexpected(ReleaseSwitchFailure{.message = failure});
}

}  // namespace tellune::local_stack
