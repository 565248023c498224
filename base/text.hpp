#pragma once

// UTF-8 text helpers: validation, lossy decoding, trimming by the Unicode White_Space
// property and character counts. "Character" means a Unicode code point (a scalar value),
// not a grapheme cluster.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tellune {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed part replaced by U+FFFD, one replacement per
// maximal subpart (the practice of the WHATWG Encoding standard): a truncated sequence gives
// one U+FFFD, a byte that can never start or continue a sequence gives one each.
std::string decode_utf8_lossy(std::string_view bytes);

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// The number of characters of `text`; each ill-formed part counts as the one U+FFFD that
// decode_utf8_lossy would put in its place.
std::size_t char_count(std::string_view text);

// The characters of `text`, each ill-formed part as one U+FFFD.
std::u32string code_points(std::string_view text);

// The UTF-8 form of `characters` (each a Unicode scalar value).
std::string to_utf8(std::u32string_view characters);

// `text` lower-cased by the Unicode rules that hold in every language (the default full case
// mapping: U+0130 becomes "i" with a combining dot above); ill-formed parts become U+FFFD.
std::string unicode_lower(std::string_view text);

// The value of an ASCII hexadecimal digit of either case, or -1 for any other byte.
int hex_digit_value(char c);

// `text` with ASCII upper-case letters lowered and every other byte unchanged.
std::string ascii_lower(std::string_view text);

// `text` as a sentence: trailing spaces and line breaks dropped, then a period added unless it
// already ends with one (or "!" or "?"). An empty text stays empty.
std::string full_sentence(std::string text);

// `text` without the full stop that ends it, for a sentence that goes on after it.
std::string_view without_full_stop(std::string_view text);

// True when any of `words` occurs in `text`.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words);

}  // namespace tellune
