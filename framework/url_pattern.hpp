#pragma once

// Remote URL patterns of the permission sets: "<scheme>://<host>[:<port>]<path>".
//   scheme  a scheme name, or "*" for http and https
//   host    a host name, "*" for any host, or "*.example.com" for the subdomains of a domain
//   port    digits, or "*" for any; without a port only the scheme's default port matches
//   path    starts with "/"; "*" stands for any run of characters
// A page matches when its origin and path do. Pages with an opaque origin (data:, about:blank)
// never match.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune::framework {

class UrlPattern {
 public:
  // Fails with "Invalid URL pattern {text}." for a text that is not of the form above.
  static Result<UrlPattern> parse(std::string_view text);

  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  UrlPattern() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;  // none: any port
  bool default_port_ = false;
  std::string path_;
};

// Whether `text` matches `glob`, in which "*" stands for any run of characters.
bool glob_match(std::string_view glob, std::string_view text);

}  // namespace tellune::framework
