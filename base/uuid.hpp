#pragma once

// UUIDs: random version-4 generation, reading of the usual text forms and the canonical
// lower-case hyphenated writing.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune {

class Uuid {
 public:
  // The nil UUID (all zeros).
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version-4 UUID: 16 bytes from the cryptographic random generator with the
  // version and variant bits set as RFC 4122 prescribes.
  static Result<Uuid> new_v4();

  // Reads the hyphenated form (8-4-4-4-12 hex digits), the simple form (32 hex digits), the
  // braced form ("{" hyphenated "}") and the URN form ("urn:uuid:" hyphenated); hex digits in
  // either case. Nothing else, not even surrounding white space, is accepted.
  static std::optional<Uuid> parse(std::string_view text);

  // The canonical form: lower-case, hyphenated, 36 characters.
  std::string to_string() const;
  // The simple form: 32 lower-case hex digits.
  std::string to_simple_string() const;

  bool is_nil() const { return *this == Uuid(); }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tellune
