#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace tellune {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding: the character at the front, or kInvalid for an ill-formed part,
// and how many bytes it took.
struct Step {
  static constexpr char32_t kInvalid = 0xFFFFFFFF;
  char32_t c;
  std::size_t length;
};

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Decodes the sequence at bytes[at], following the well-formed byte sequences of the
// Unicode standard (Table 3-7). On an ill-formed sequence the length is that of its maximal
// subpart: the longest prefix that could still have begun a well-formed sequence, and at
// least one byte.
Step decode(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80)
    return {lead, 1};
  std::size_t needed;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t c;
  if (in(lead, 0xC2, 0xDF)) {
    needed = 1;
    c = lead & 0x1F;
  } else if (in(lead, 0xE0, 0xEF)) {
    needed = 2;
    c = lead & 0x0F;
    if (lead == 0xE0)
      second_low = 0xA0;  // overlong below U+0800
    else if (lead == 0xED)
      second_high = 0x9F;  // surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    needed = 3;
    c = lead & 0x07;
    if (lead == 0xF0)
      second_low = 0x90;  // overlong below U+10000
    else if (lead == 0xF4)
      second_high = 0x8F;  // above U+10FFFF
  } else {
    return {Step::kInvalid, 1};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    if (at + length >= bytes.size())
      return {Step::kInvalid, length};
    const auto byte = static_cast<unsigned char>(bytes[at + length]);
    const bool fits = i == 0 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
    if (!fits)
      return {Step::kInvalid, length};
    c = (c << 6) | (byte & 0x3F);
    ++length;
  }
  return {c, length};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Step step = decode(bytes, at);
    if (step.c == Step::kInvalid)
      return false;
    at += step.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Step step = decode(bytes, at);
    if (step.c == Step::kInvalid)
      append_utf8(out, kReplacement);
    else
      out.append(bytes.substr(at, step.length));
    at += step.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:  // character tabulation .. carriage return
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:  // space
    case 0x0085:  // next line
    case 0x00A0:  // no-break space
    case 0x1680:  // ogham space mark
    case 0x2000:  // en quad .. hair space
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0x202F:  // narrow no-break space
    case 0x205F:  // medium mathematical space
    case 0x3000:  // ideographic space
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Step step = decode(text, at);
    if (step.c == Step::kInvalid || !is_white_space(step.c)) {
      if (begin == text.size())
        begin = at;
      end = at + step.length;
    }
    at += step.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count)
    at += decode(text, at).length;
  return count;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Step step = decode(text, at);
    out += step.c == Step::kInvalid ? kReplacement : step.c;
    at += step.length;
  }
  return out;
}

std::string to_utf8(std::u32string_view characters) {
  std::string out;
  for (const char32_t c : characters)
    append_utf8(out, c);
  return out;
}

std::string unicode_lower(std::string_view text) {
  // glibc's C.UTF-8 carries the simple mappings of the Unicode data, whatever the process's
  // own locale; the one unconditional mapping to more than one character is added here.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : code_points(text)) {
    if (c == 0x0130) {
      out += "i\u0307";
    } else if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c);
    }
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string full_sentence(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?')
    text += '.';
  return text;
}

std::string_view without_full_stop(std::string_view text) {
  if (text.ends_with('.'))
    text.remove_suffix(1);
  return text;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace tellune
