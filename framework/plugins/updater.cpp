#include "framework/plugins/updater.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <compare>
#include <cstdint>
#include <utility>

#include "base/json/outside_value.hpp"

namespace tellune::framework {
namespace {

namespace json = boost::json;

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos)
      return parts;
    start = at + 1;
  }
}

Result<Version> parse_version(std::string_view text) {
  const std::string original(text);
  auto refuse = [&] { return fail(original + " is not a version number."); };
  if (text.starts_with('v'))
    text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = split(text.substr(dash + 1), '.');
    text = text.substr(0, dash);
    for (const auto id : version.pre) {
      if (id.empty())
        return refuse();
    }
  }
  const auto core = split(text, '.');
  if (core.size() != 3)
    return refuse();
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch)
    return refuse();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Pre-release identifiers: numbers compare numerically and sort before words.
std::strong_ordering compare_pre(const std::vector<std::string_view>& a,
                                 const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty())
    return b.size() <=> a.size();  // having none sorts after having some
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = is_digits(a[i]), nb = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (na && nb)
      order = a[i].size() != b[i].size() ? a[i].size() <=> b[i].size() : a[i] <=> b[i];
    else if (na != nb)
      order = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      order = a[i] <=> b[i];
    if (order != 0)
      return order;
  }
  return a.size() <=> b.size();
}

Result<std::string> string_member(const json::object& object, std::string_view key,
                                  std::string_view where, bool required) {
  const auto* value = object.if_contains(key);
  if (value == nullptr && !required)
    return std::string();
  if (value == nullptr || !value->is_string())
    return fail("The update feed has no text \"" + std::string(key) + "\" in " +
                std::string(where) + ".");
  return std::string(value->get_string());
}

}  // namespace

Result<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  if (!va)
    return std::unexpected(va.error());
  const auto vb = parse_version(b);
  if (!vb)
    return std::unexpected(vb.error());
  auto order =
      std::tie(va->major, va->minor, va->patch) <=> std::tie(vb->major, vb->minor, vb->patch);
  if (order == 0)
    order = compare_pre(va->pre, vb->pre);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

Result<Release> parse_release(std::string_view document, std::string_view target) {
  const Result<json::value> root = tellune::json::read_outside_value(document);
  if (!root || !root->is_object())
    return fail("The update feed is not a JSON object.");
  const auto& object = root->get_object();
  Release release;
  for (auto [key, out, required] : {std::tuple{"version", &release.version, true},
                                    {"notes", &release.notes, false},
                                    {"pub_date", &release.pub_date, false}}) {
    auto value = string_member(object, key, "the release", required);
    if (!value)
      return std::unexpected(value.error());
    *out = std::move(*value);
  }
  if (auto version = parse_version(release.version); !version)
    return std::unexpected(version.error());
  const auto* platforms = object.if_contains("platforms");
  const auto* platform = platforms != nullptr && platforms->is_object()
                             ? platforms->get_object().if_contains(target)
                             : nullptr;
  if (platform == nullptr || !platform->is_object())
    return fail("The update feed has no release for " + std::string(target) + ".");
  for (auto [key, out] : {std::pair{"url", &release.url}, {"signature", &release.signature}}) {
    auto value = string_member(platform->get_object(), key, target, true);
    if (!value)
      return std::unexpected(value.error());
    *out = std::move(*value);
  }
  return release;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

bool Updater::self_update_enabled() const {
  return !config_.pubkey.empty() && !config_.endpoints.empty();
}

Result<std::optional<Release>> Updater::check(std::string_view current,
                                              const FetchFeed& fetch) const {
  if (!self_update_enabled())
    return fail("Self-update is off in this build.");
  Error last{"The update feed could not be reached.", std::nullopt};
  for (const std::string& endpoint : config_.endpoints) {
    auto body = fetch(endpoint);
    if (!body) {
      last = body.error();
      continue;
    }
    auto release = parse_release(*body);
    if (!release) {
      last = release.error();
      continue;
    }
    const auto order = compare_versions(release->version, current);
    if (!order)
      return std::unexpected(order.error());
    if (*order > 0)
      return std::optional<Release>(std::move(*release));
    return std::optional<Release>();
  }
  return std::unexpected(last);
}

}  // namespace tellune::framework
