#include "src/browsers/host_pattern.hpp"

#include <algorithm>
#include <optional>

namespace tellune::browsers {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// The end of the bracketed set that starts at `open`, just past its "]"; none when unclosed.
// A "]" right after "[" or "[!" belongs to the set.
std::optional<std::size_t> set_end(std::string_view pattern, std::size_t open) {
  std::size_t at = open + 1;
  if (at < pattern.size() && pattern[at] == '!')
    ++at;
  if (at < pattern.size() && pattern[at] == ']')
    ++at;
  const std::size_t close = pattern.find(']', at);
  if (close == std::string_view::npos)
    return std::nullopt;
  return close + 1;
}

bool in_set(std::string_view set, char c) {
  // `set` is what lies between "[" and "]".
  const bool negated = !set.empty() && set.front() == '!';
  if (negated)
    set.remove_prefix(1);
  bool found = false;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i + 2 < set.size() && set[i + 1] == '-') {
      found = found || (set[i] <= c && c <= set[i + 2]);
      i += 2;
    } else {
      found = found || set[i] == c;
    }
  }
  return found != negated;
}

bool valid(std::string_view pattern) {
  if (pattern == "**")
    return true;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*')
      return false;
    if (pattern[i] == '[') {
      const std::optional<std::size_t> end = set_end(pattern, i);
      if (!end)
        return false;
      i = *end - 1;
    }
  }
  return true;
}

// Backtracking over the last star only, which suffices for shell patterns.
bool match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      if (pattern[p] == '[') {
        const std::size_t end = *set_end(pattern, p);
        if (in_set(pattern.substr(p + 1, end - p - 2), text[t])) {
          p = end;
          ++t;
          continue;
        }
      } else if (pattern[p] == '?' || pattern[p] == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (!star_p)
      return false;
    p = *star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

}  // namespace

bool host_matches(std::string_view pattern, std::string_view host) {
  const std::string wanted = lowered(pattern);
  if (!valid(wanted))
    return false;
  if (wanted == "**")
    return true;
  return match(wanted, lowered(host));
}

bool address_allowed(const url::Url& address,
                     const std::optional<std::vector<std::string>>& allowed_domains) {
  if (address.scheme() != "http" && address.scheme() != "https")
    return false;
  if (!address.username().empty() || !address.password().empty())
    return false;
  if (address.port_number() == 0)
    return false;
  const std::string host = address.hostname();
  if (host.empty())
    return false;
  if (!allowed_domains)
    return true;
  return std::ranges::any_of(
      *allowed_domains, [&](const std::string& pattern) { return host_matches(pattern, host); });
}

}  // namespace tellune::browsers
