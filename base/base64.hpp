#pragma once

// base64 (RFC 4648): the standard alphabet (section 4) and the URL-safe one (section 5),
// each with or without "=" padding. Decoding is strict: it refuses white space, characters
// outside the alphabet, padding where the form has none or wrong padding where it has, a
// length no encoding gives, and non-zero leftover bits in the last character, so every
// accepted text is exactly what the encoder writes for its bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune {

struct Base64Form {
  enum class Alphabet { kStandard, kUrlSafe };
  Alphabet alphabet;
  bool padded;
};

inline constexpr Base64Form kBase64Standard{Base64Form::Alphabet::kStandard, true};
inline constexpr Base64Form kBase64StandardUnpadded{Base64Form::Alphabet::kStandard, false};
inline constexpr Base64Form kBase64Url{Base64Form::Alphabet::kUrlSafe, true};
inline constexpr Base64Form kBase64UrlUnpadded{Base64Form::Alphabet::kUrlSafe, false};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);
std::string base64_encode(std::string_view bytes, Base64Form form);

// For callers that encode into storage of their own (a large payload built in place): the
// length of the text for `size` bytes, and the encoder writing exactly that many characters.
std::size_t base64_encoded_size(std::size_t size, Base64Form form);
void base64_encode_to(std::string_view bytes, Base64Form form, std::span<char> out);

// The decoded bytes, or one sentence saying why the text is not base64 of that form.
Result<std::string> base64_decode(std::string_view text, Base64Form form);

}  // namespace tellune
