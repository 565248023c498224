#pragma once

// The addresses a native tab may visit: web addresses only, without credentials or port 0, and,
// when the tab has a list of host patterns, a host that one of them matches.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"

namespace tellune::browsers {

// Shell-style matching of a whole host, both lower-cased (ASCII letters only): "*" any run of
// characters dots included, "?" one character, "[a-z]" / "[!a-z]" one character of (not of) a
// set. "**" is valid only as the whole pattern (any host); a longer run of stars, "**" beside
// other characters and an unclosed bracket make the pattern invalid, and it matches nothing.
bool host_matches(std::string_view pattern, std::string_view host);

// http or https, no user name or password, no port 0, a host; with `allowed_domains` present,
// a host some pattern matches (an empty list admits nothing).
bool address_allowed(const url::Url& address,
                     const std::optional<std::vector<std::string>>& allowed_domains);

}  // namespace tellune::browsers
