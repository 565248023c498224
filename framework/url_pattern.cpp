#include "framework/url_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.hpp"
#include "base/url/url.hpp"

namespace tellune::framework {
namespace {

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  return std::nullopt;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme == "*")
    return true;
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())))
    return false;
  return std::ranges::all_of(
      scheme, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool host_matches(std::string_view pattern, std::string_view host) {
  if (pattern == "*")
    return true;
  if (pattern.starts_with("*.")) {
    const std::string_view domain = pattern.substr(1);  // ".example.com"
    return host.size() > domain.size() && host.ends_with(domain);
  }
  return pattern == host;
}

}  // namespace

bool glob_match(std::string_view glob, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t g = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      resume = t;
    } else if (g < glob.size() && glob[g] == text[t]) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*')
    ++g;
  return g == glob.size();
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  auto invalid = [&] { return fail("Invalid URL pattern " + std::string(text) + "."); };
  const auto separator = text.find("://");
  if (separator == std::string_view::npos)
    return invalid();
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = ascii_lower(text.substr(0, separator));
  if (!valid_scheme(pattern.scheme_))
    return invalid();
  std::string_view rest = text.substr(separator + 3);
  const auto path_start = rest.find('/');
  if (path_start == std::string_view::npos)
    return invalid();
  std::string_view authority = rest.substr(0, path_start);
  pattern.path_ = std::string(rest.substr(path_start));

  std::string_view host = authority;
  std::optional<std::string_view> port;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("@/?#") != std::string_view::npos)
    return invalid();
  pattern.host_ = ascii_lower(host);
  if (!port) {
    pattern.default_port_ = true;
  } else if (*port != "*") {
    int value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (error != std::errc() || end != port->data() + port->size() || value < 0 || value > 65535)
      return invalid();
    pattern.port_ = value;
  }
  return pattern;
}

bool UrlPattern::matches(std::string_view text) const {
  const auto url = url::Url::parse(text);
  if (!url)
    return false;
  const url::Origin origin = url->origin();
  if (origin.is_opaque())
    return false;
  const std::string& scheme = origin.scheme();
  if (scheme_ == "*" ? (scheme != "http" && scheme != "https") : scheme != scheme_)
    return false;
  if (!host_matches(host_, origin.host()))
    return false;
  const std::optional<int> port =
      origin.port() ? std::optional<int>(*origin.port()) : default_port(scheme);
  if (default_port_ ? port != default_port(scheme) : (port_ && port != port_))
    return false;
  return glob_match(path_, url->pathname());
}

}  // namespace tellune::framework
