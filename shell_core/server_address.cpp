#include "shell_core/server_address.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "base/url/host.hpp"

namespace tellune::shell_core {
namespace {

// A strict dotted-decimal IPv4 address: four decimal parts of at most 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_text(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
      return std::nullopt;
    octets[part++] = static_cast<std::uint8_t>(value);
    if (part == 4)
      return i == text.size() ? std::optional(octets) : std::nullopt;
    if (i >= text.size() || text[i] != '.')
      return std::nullopt;
    ++i;
  }
}

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[')
    host.remove_prefix(1);
  while (!host.empty() && host.back() == ']')
    host.remove_suffix(1);
  return host;
}

}  // namespace

bool has_scheme_separator(std::string_view text) {
  return text.find("://") != text.npos;
}

bool is_loopback_host(std::string_view host) {
  host = strip_brackets(host);
  if (host == "localhost" || host.ends_with(".localhost"))
    return true;
  if (const auto octets = parse_ipv4_text(host))
    return (*octets)[0] == 127;
  if (host.find(':') == host.npos)
    return false;
  const Result<url::Ipv6Address> address = url::parse_ipv6(host);
  return address && *address == url::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1};
}

bool is_private_ipv4_host(std::string_view host) {
  const auto octets = parse_ipv4_text(host);
  if (!octets)
    return false;
  const auto [a, b, c, d] = *octets;
  (void)c;
  (void)d;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

Result<url::Url> normalize_server_address(std::string_view input, bool allow_local_network) {
  const std::string text(trim_white_space(input));
  if (text.empty())
    return fail("Enter the address of your Morvik server.");
  const std::string address = has_scheme_separator(text) ? text : "https://" + text;
  Result<url::Url> url = url::Url::parse(address);
  if (!url)
    return fail(text + " is not a web address.");
  // Checked first, so that no later message quotes a password back.
  if (!url->username().empty() || !url->password().empty())
    return fail(std::string(kCredentialsRefused));
  if (url->scheme() != "http" && url->scheme() != "https")
    return fail(text + " is not a web address: the shell opens http and https servers.");
  if (url->host_kind() == url::HostKind::kNone || url->host_kind() == url::HostKind::kEmpty)
    return fail(text + " names no host.");
  if (url->scheme() == "http" && !is_loopback_host(url->hostname()) &&
      !(allow_local_network && is_private_ipv4_host(url->hostname()))) {
    return fail(text +
                " would send your sign-in in the clear. Use https for a server that is not on "
                "this machine.");
  }
  return url;
}

Result<url::Url> normalize_typed_server_address(std::string_view input) {
  return normalize_server_address(input, false);
}

Result<ManagedConfig> normalize_managed_server_address(std::optional<std::string_view> text,
                                                       bool locked, std::optional<bool> flag,
                                                       bool allow_local_network) {
  ManagedConfig managed{std::nullopt, false, flag};
  if (!text || trim_white_space(*text).empty())
    return managed;
  Result<url::Url> server = normalize_server_address(*text, allow_local_network);
  if (!server)
    return fail(std::move(server.error()));
  managed.server = std::move(*server);
  managed.locked = locked;
  return managed;
}

std::optional<url::Url> choose_server(const ManagedConfig& managed,
                                      const std::optional<url::Url>& saved) {
  if (!managed.locked && saved)
    return saved;
  return managed.server;
}

bool same_server(const ManagedConfig& managed, const url::Url& url) {
  if (!managed.locked)
    return true;
  if (!managed.server)
    return false;
  return url.origin() == managed.server->origin();
}

}  // namespace tellune::shell_core
