#include "src/local_stack/platform_release.hpp"

#include <array>
#include <cerrno>
#include <charconv>

#include "base/text.hpp"
#include "src/local_stack/durable_file.hpp"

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

}  // namespace tellune::local_stack
