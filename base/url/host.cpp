#include "base/url/host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/url/ascii.hpp"
#include "base/url/percent_encode.hpp"

namespace tellune::url {
namespace {

using detail::is_digit;
using detail::to_lower;

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_digit(c))
    return c - '0';
  return (c | 0x20) - 'a' + 10;
}

constexpr std::string_view kForbiddenHostChars{"\0\t\n\r #/:<>?@[\\]^|", 17};

// For each byte: 1 when hosts may not hold it, 2 when domains may not.
constexpr std::array<unsigned char, 256> kForbidden = [] {
  std::array<unsigned char, 256> table{};
  for (char c : kForbiddenHostChars)
    table[static_cast<unsigned char>(c)] = 1 | 2;
  for (int b = 0; b <= 0x1F; ++b)
    table[b] |= 2;
  table['%'] |= 2;
  table[0x7F] |= 2;
  return table;
}();

bool is_forbidden_host_char(char c) {
  return (kForbidden[static_cast<unsigned char>(c)] & 1) != 0;
}
bool is_forbidden_domain_char(char c) {
  return (kForbidden[static_cast<unsigned char>(c)] & 2) != 0;
}

// The value of one dot-separated part of an IPv4 address: decimal, octal after a leading
// "0", hex after "0x". Values beyond 32 bits saturate, since any of them is refused.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty())
    return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex_digit(c))
      digit = hex_value(c);
    else if (is_digit(c) && c - '0' < radix)
      digit = c - '0';
    else
      return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Whether a domain's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    domain.remove_suffix(1);
    if (domain.empty())
      return false;
  }
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
    return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  // One trailing dot ends the address without adding an empty part.
  if (input.size() > 1 && input.back() == '.')
    input.remove_suffix(1);
  const auto parts = static_cast<std::size_t>(std::count(input.begin(), input.end(), '.')) + 1;
  if (parts > 4)
    return fail("Invalid URL: an IPv4 address has more than four parts");
  std::uint64_t address = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t dot = std::min(input.find('.', start), input.size());
    const std::optional<std::uint64_t> number = parse_ipv4_number(input.substr(start, dot - start));
    start = dot + 1;
    if (!number)
      return fail("Invalid URL: an IPv4 address has a part that is not a number");
    const bool last = i + 1 == parts;
    if (!last && *number > 255)
      return fail("Invalid URL: an IPv4 address has a part above 255");
    if (last) {
      if (*number >= (std::uint64_t{1} << (8 * (5 - parts))))
        return fail("Invalid URL: an IPv4 address is out of range");
      address += *number;
    } else {
      address += *number << (8 * (3 - i));
    }
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::array<char, 15> text;  // "255.255.255.255"
  char* end = text.data();
  for (int shift = 24; shift >= 0; shift -= 8) {
    end = std::to_chars(end, text.data() + text.size(), (address >> shift) & 0xFF).ptr;
    if (shift > 0)
      *end++ = '.';
  }
  return std::string(text.data(), end);
}

// Lower-cases a domain in place, when plain lower-casing is all it needs: when every byte is
// ASCII. An ASCII domain is taken as it is, even with an "xn--" label that is not valid Punycode,
// as browsers take it; only a domain with other characters goes through IDNA. Otherwise the
// domain is left half done.
bool lower_plain_domain(std::span<char> domain) {
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
    c = to_lower(c);
  }
  return true;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 processing as the URL Standard sets it: CheckBidi and CheckJoiners on, no STD3
// rules, non-transitional. Made once and never changed; ICU allows use from any thread.
const UIDNA* url_idna() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? made : nullptr);
  }();
  return idna.get();
}

// Domain to ASCII with the settings browsers use, which map and allow symbols such as U+2603
// (IDNA2008 alone would refuse them). CheckHyphens and VerifyDnsLength are off, so those
// errors do not count. Plain ASCII domains only need lower-casing, which keeps the common case
// away from the IDNA library.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string ascii(domain);
  if (!lower_plain_domain(ascii)) {
    constexpr std::uint32_t kNotChecked =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    const UIDNA* idna = url_idna();
    ascii.resize(domain.size() * 4 + 16);
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::int32_t length =
        idna == nullptr
            ? 0
            : uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                     ascii.data(), static_cast<std::int32_t>(ascii.size()), &info,
                                     &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      ascii.resize(static_cast<std::size_t>(length));
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                      ascii.data(), length, &info, &status);
    }
    if (idna == nullptr || U_FAILURE(status) || (info.errors & ~kNotChecked) != 0)
      return fail("Invalid URL: the host is not a valid international domain name");
    ascii.resize(static_cast<std::size_t>(length));
  }
  if (ascii.empty())
    return fail("Invalid URL: the host is empty");
  if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return is_forbidden_domain_char(c); }))
    return fail("Invalid URL: the host contains a forbidden character");
  return ascii;
}

Result<ParsedHost> parse_opaque_host(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_char))
    return fail("Invalid URL: the host contains a forbidden character");
  ParsedHost host{HostKind::kOpaque, {}};
  percent_encode(host.text, input, EncodeSet::kC0Control);
  if (host.text.empty())
    host.kind = HostKind::kEmpty;
  return host;
}

}  // namespace

Result<Ipv6Address> parse_ipv6(std::string_view input) {
  const auto invalid = [] { return fail("Invalid URL: invalid IPv6 address"); };
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  const auto at = [&](std::size_t i) { return i < n ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return invalid();
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8)
      return invalid();
    if (input[p] == ':') {
      if (compress)
        return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && is_hex_digit(input[p])) {
      value = value * 16 + hex_value(input[p]);
      ++p;
      ++length;
    }
    if (p < n && input[p] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6)
        return invalid();
      p -= length;
      int numbers_seen = 0;
      while (p < n) {
        if (numbers_seen > 0) {
          if (input[p] != '.' || numbers_seen >= 4)
            return invalid();
          ++p;
        }
        if (!is_digit(at(p)))
          return invalid();
        int part = -1;
        while (p < n && is_digit(input[p])) {
          if (part == 0)
            return invalid();
          part = (part < 0 ? 0 : part * 10) + (input[p] - '0');
          if (part > 255)
            return invalid();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece;
      }
      if (numbers_seen != 4)
        return invalid();
      break;
    }
    if (p < n && input[p] == ':') {
      ++p;
      if (p == n)
        return invalid();
    } else if (p < n) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps)
      std::swap(address[piece], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of zero pieces, if it is longer than one piece.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0)
      ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7)
      out.push_back(':');
  }
  out.push_back(']');
  return out;
}

Result<ParsedHost> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return fail("Invalid URL: invalid IPv6 address");
    Result<Ipv6Address> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address)
      return fail(std::move(address.error()));
    return ParsedHost{HostKind::kIpv6, serialize_ipv6(*address)};
  }
  if (opaque)
    return parse_opaque_host(input);
  std::string decoded;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    input = decoded;
  }
  Result<std::string> domain = domain_to_ascii(input);
  if (!domain)
    return fail(std::move(domain.error()));
  if (ends_in_number(*domain)) {
    Result<std::uint32_t> address = parse_ipv4(*domain);
    if (!address)
      return fail(std::move(address.error()));
    return ParsedHost{HostKind::kIpv4, serialize_ipv4(*address)};
  }
  return ParsedHost{HostKind::kDomain, std::move(*domain)};
}

}  // namespace tellune::url
