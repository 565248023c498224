#pragma once

// Percent-encoding of URL components: the code point sets each component escapes, encoding
// into a string and decoding back to bytes.

#include <string>
#include <string_view>

namespace tellune::url {

// Each set escapes every byte outside printable ASCII (C0 controls, DEL and every byte of a
// non-ASCII code point) plus the listed characters.
enum class EncodeSet : unsigned char {
  kC0Control = 1 << 0,     // nothing more
  kFragment = 1 << 1,      // space " < > `
  kQuery = 1 << 2,         // space " # < >
  kSpecialQuery = 1 << 3,  // query and '
  kPath = 1 << 4,          // query and ? ` { }
  kUserinfo = 1 << 5,      // path and / : ; = @ [ \ ] ^ |
  kComponent = 1 << 6,     // userinfo and $ % & + ,
  kForm = 1 << 7,          // component and ! ' ( ) ~
};

// Whether `byte` is escaped by `set`.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte`, escaped as "%XX" (upper-case hex) when `set` holds it.
void percent_encode_byte(std::string& out, unsigned char byte, EncodeSet set);

// Appends `text` with every byte `set` holds escaped.
void percent_encode(std::string& out, std::string_view text, EncodeSet set);

// Decodes every "%XX" with two hex digits into its byte; a '%' without them stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tellune::url
