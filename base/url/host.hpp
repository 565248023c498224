#pragma once

// Host parsing and serialisation for URLs: domains (to ASCII through IDNA), IPv4 addresses in
// every number form browsers accept, IPv6 addresses, and the opaque hosts of non-special
// schemes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url/url.hpp"

namespace tellune::url {

struct ParsedHost {
  HostKind kind;
  std::string text;  // serialised: "example.com", "192.168.0.1", "[::1]"
};

// Parses the host text of a URL. `opaque` is true for non-special schemes, whose hosts keep
// their case and are only percent-encoded.
Result<ParsedHost> parse_host(std::string_view input, bool opaque);

using Ipv6Address = std::array<std::uint16_t, 8>;

// Parses the text between the brackets of an IPv6 host.
Result<Ipv6Address> parse_ipv6(std::string_view input);

// "[2001:db8::1]": lower-case hex, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace tellune::url
