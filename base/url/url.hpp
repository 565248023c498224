#pragma once

// URLs as web browsers parse them: the parser of the WHATWG URL Standard, its serialisation,
// the component getters of the JavaScript `URL` class, origins, and the
// application/x-www-form-urlencoded serialiser of `URLSearchParams`.
//
// A `Url` is always valid: it can only be made by `parse`, and the setters keep it valid.
// Texts are UTF-8; invalid byte sequences in the input read as U+FFFD.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tellune::url {

// What the host of a URL is. Domains are ASCII and lower case; `kEmpty` is the empty host of
// "file:///x" or "foo://"; `kNone` is a URL without a host, such as "mailto:a@b".
enum class HostKind { kNone, kEmpty, kDomain, kIpv4, kIpv6, kOpaque };

// The origin of a URL: the tuple (scheme, host, port) for http, https, ws, wss and ftp URLs
// (and blob URLs wrapping one), an opaque origin for every other URL. An opaque origin equals
// nothing, not even itself.
class Origin {
 public:
  // An opaque origin.
  Origin() = default;
  // A tuple origin; `host` is the serialised host, `port` none for the scheme's default.
  Origin(std::string scheme, std::string host, std::optional<std::uint16_t> port);

  bool is_opaque() const { return opaque_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }

  // "https://example.com:8443", or "null" when opaque.
  std::string serialize() const;

  friend bool operator==(const Origin& a, const Origin& b);

 private:
  bool opaque_ = true;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

class Url {
  // The key `parse` holds: a Url is only made by parsing, built in place in the parse's result.
  struct Blank {
    explicit Blank() = default;
  };

 public:
  explicit Url(Blank) {}

  // Parses `input` (an absolute URL, or a reference resolved against `base`). Fails with one
  // readable sentence such as "Invalid URL: relative URL without a base".
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation, as `URL.href`.
  const std::string& href() const { return href_; }

  // The getters of the JavaScript `URL` class, byte for byte.
  std::string protocol() const;  // "https:"
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;      // "example.com:8443"
  std::string hostname() const;  // "example.com", "[::1]", "127.0.0.1"
  std::string port() const;      // "8443", or "" for none or the default
  std::string pathname() const;
  std::string search() const;  // "?q=1", or "" for none or empty
  std::string hash() const;    // "#top", or "" for none or empty
  // Whether the URL has a query or a fragment at all: a lone "?" or "#" counts, though its
  // getter above gives "".
  bool has_query() const { return query_.has_value(); }
  bool has_fragment() const { return fragment_.has_value(); }

  std::string_view scheme() const { return scheme_; }  // "https", lower case
  HostKind host_kind() const { return host_kind_; }
  // The explicit port; none when absent or the scheme's default.
  std::optional<std::uint16_t> port_number() const { return port_; }
  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  // True for URLs such as "mailto:a@b" whose path is one opaque text.
  bool has_opaque_path() const { return opaque_path_; }
  Origin origin() const;

  // The setters of the JavaScript `URL` class: `pathname`, `search` and `hash`.
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  void serialize();
  void strip_trailing_spaces_from_opaque_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::kNone;
  std::string host_;  // serialised; empty for kNone and kEmpty
  std::optional<std::uint16_t> port_;
  // The path serialised: "/a/b" for a list of segments (empty for an empty list), or the
  // opaque path itself.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Serialises name/value pairs (UTF-8) as `URLSearchParams.toString()` does: "a=1&b=x+y".
std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs);

// Reads an application/x-www-form-urlencoded text (a query without its "?") as
// `URLSearchParams` does: pairs split at "&" (empty ones skipped), the name ending at the first
// "=", "+" read as a space, percent-escapes decoded, invalid UTF-8 read as U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace tellune::url
