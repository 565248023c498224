#include "base/uuid.hpp"

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace tellune {
namespace {

// Offsets of the hyphens in the hyphenated form.
constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};

// Reads 32 hex digits, skipping the hyphens of the hyphenated form when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated &&
        (i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3])) {
      if (text[i] != '-')
        return std::nullopt;
      continue;
    }
    const int value = hex_digit_value(text[i]);
    if (value < 0)
      return std::nullopt;
    bytes[digit / 2] |= static_cast<std::uint8_t>(digit % 2 == 0 ? value << 4 : value);
    ++digit;
  }
  return Uuid(bytes);
}

std::optional<Uuid> read_hyphenated(std::string_view text) {
  if (text.size() != 36)
    return std::nullopt;
  return read_digits(text, true);
}

}  // namespace

Result<Uuid> Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes;
  if (auto drawn = random_bytes(bytes); !drawn)
    return fail(drawn.error());
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 32)
    return read_digits(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return read_hyphenated(text.substr(1, 36));
  if (text.starts_with(kUrnPrefix))
    return read_hyphenated(text.substr(kUrnPrefix.size()));
  return read_hyphenated(text);
}

std::string Uuid::to_string() const {
  std::string simple = to_simple_string();
  std::string out;
  out.reserve(36);
  std::size_t from = 0;
  for (std::size_t group : {8, 4, 4, 4, 12}) {
    if (from != 0)
      out += '-';
    out.append(simple, from, group);
    from += group;
  }
  return out;
}

std::string Uuid::to_simple_string() const {
  return to_hex(bytes_);
}

}  // namespace tellune
