#include "base/json/text_reader.hpp"

#include <algorithm>
#include <charconv>

#include "base/json/byte_scan.hpp"
#include "base/text.hpp"

namespace tellune::json {

namespace {

// Whether a number's text that a double cannot hold is too small for one rather than too large.
bool is_below_double_range(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  // The power of ten of the first significant digit: its place in the mantissa, moved by the
  // exponent. An exponent too long to hold is told by its sign alone.
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+'))
      digits.remove_prefix(1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc())
      return negative;
    if (negative)
      exponent = -exponent;
  }
  long long place = 0;
  long long first_significant = -1;
  long long point = -1;
  for (const char c : mantissa) {
    if (c == '.') {
      point = place;
    } else if (c != '-') {
      if (c != '0' && first_significant < 0)
        first_significant = place;
      ++place;
    }
  }
  if (point < 0)
    point = place;
  return first_significant >= 0 && exponent + point - first_significant - 1 < 0;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

TextReader::TextReader(std::string_view text) : TextReader(text, 0, text.size()) {
  if (text.starts_with(kByteOrderMark))
    fail_at(0, "the text starts with a byte-order mark");
}

TextReader::TextReader(std::string_view text, std::size_t begin, std::size_t end)
    : text_(text), pos_(begin), end_(end) {}

void TextReader::fail(std::string message) const {
  fail_at(pos_, std::move(message));
}

void TextReader::fail_at(std::size_t offset, std::string message) const {
  throw ReadFailure{std::move(message), offset};
}

void TextReader::skip_whitespace() {
  while (pos_ < end_ && is_whitespace(text_[pos_]))
    ++pos_;
}

std::size_t TextReader::value_offset() {
  skip_whitespace();
  return pos_;
}

Token TextReader::peek() {
  skip_whitespace();
  if (pos_ >= end_)
    fail("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{':
      return Token::kObject;
    case '[':
      return Token::kArray;
    case '"':
      return Token::kString;
    case 't':
      return Token::kTrue;
    case 'f':
      return Token::kFalse;
    case 'n':
      return Token::kNull;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_]))
        return Token::kNumber;
      fail("expected value");
  }
}

void TextReader::expect(char c, const char* what) {
  skip_whitespace();
  if (pos_ >= end_)
    fail(std::string("EOF while parsing ") + what);
  if (text_[pos_] != c)
    fail(std::string("expected `") + c + "` while parsing " + what);
  ++pos_;
}

void TextReader::finish() {
  skip_whitespace();
  if (pos_ != end_)
    fail("trailing characters");
}

void TextReader::enter() {
  if (++depth_ > kMaxDepth)
    fail("nesting too deep");
  started_[depth_] = false;
}

std::size_t TextReader::scan_string(bool& has_escapes) {
  std::size_t i = pos_;
  const char* data = text_.data();
  while (true) {
    i = find_special_byte(data, i, end_, true);
    if (i >= end_)
      fail_at(i, "EOF while parsing a string");
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte == '"')
      return i;
    if (byte == '\\') {
      has_escapes = true;
      if (i + 1 >= end_)
        fail_at(i, "EOF while parsing a string");
      const char kind = data[i + 1];
      if (kind != 'u') {
        if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos)
          fail_at(i, "invalid escape");
        i += 2;
        continue;
      }
      const auto read_hex = [&](std::size_t at) {
        if (at + 4 > end_)
          fail_at(at, "EOF while parsing a string");
        std::uint32_t code = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          const int digit = hex_digit_value(data[at + k]);
          if (digit < 0)
            fail_at(at + k, "invalid escape");
          code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return code;
      };
      const std::uint32_t code = read_hex(i + 2);
      i += 6;
      if (code >= 0xDC00 && code <= 0xDFFF)
        fail_at(i - 6, "lone trailing surrogate in hex escape");
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (i + 2 > end_ || data[i] != '\\' || data[i + 1] != 'u')
          fail_at(i - 6, "lone leading surrogate in hex escape");
        const std::uint32_t low = read_hex(i + 2);
        if (low < 0xDC00 || low > 0xDFFF)
          fail_at(i, "lone leading surrogate in hex escape");
        i += 6;
      }
      continue;
    }
    if (byte < 0x20)
      fail_at(i, "control character (\\u0000-\\u001F) found while parsing a string");
    if (byte < 0x80) {
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: lead byte, then continuation bytes in the ranges that
    // exclude overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0)
        low = 0xA0;
      if (byte == 0xED)
        high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0)
        low = 0x90;
      if (byte == 0xF4)
        high = 0x8F;
    } else {
      fail_at(i, "invalid UTF-8 in string");
    }
    if (i + length > end_)
      fail_at(i, "invalid UTF-8 in string");
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(data[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max)
        fail_at(i, "invalid UTF-8 in string");
    }
    i += length;
  }
}

void TextReader::unescape(std::size_t begin, std::size_t end, std::string& out) const {
  out.clear();
  out.reserve(end - begin);
  std::size_t i = begin;
  while (i < end) {
    const std::size_t slash = text_.find('\\', i);
    const std::size_t run_end = std::min(slash, end);
    out.append(text_.data() + i, run_end - i);
    i = run_end;
    if (i >= end)
      break;
    const char kind = text_[i + 1];
    i += 2;
    switch (kind) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const auto hex4 = [&](std::size_t at) {
          std::uint32_t code = 0;
          for (std::size_t k = 0; k < 4; ++k)
            code = code * 16 + static_cast<std::uint32_t>(hex_digit_value(text_[at + k]));
          return code;
        };
        std::uint32_t code = hex4(i);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
          i += 6;
        }
        append_utf8(out, code);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(kind);
    }
  }
}

void TextReader::read_string(std::string& out) {
  skip_whitespace();
  ++pos_;  // the opening quote, told by peek()
  bool has_escapes = false;
  const std::size_t close = scan_string(has_escapes);
  if (has_escapes)
    unescape(pos_, close, out);
  else
    out.assign(text_.data() + pos_, close - pos_);
  pos_ = close + 1;
}

void TextReader::skip_string() {
  ++pos_;
  bool has_escapes = false;
  pos_ = scan_string(has_escapes) + 1;
}

NumberText TextReader::read_number() {
  skip_whitespace();
  const std::size_t begin = pos_;
  const auto digits = [&] {
    const std::size_t start = pos_;
    while (pos_ < end_ && is_digit(text_[pos_]))
      ++pos_;
    return pos_ - start;
  };
  bool integer = true;
  if (pos_ < end_ && text_[pos_] == '-')
    ++pos_;
  if (pos_ < end_ && text_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    fail("invalid number");
  }
  if (pos_ < end_ && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (digits() == 0)
      fail("invalid number");
  }
  if (pos_ < end_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < end_ && (text_[pos_] == '+' || text_[pos_] == '-'))
      ++pos_;
    if (digits() == 0)
      fail("invalid number");
  }
  return {text_.substr(begin, pos_ - begin), integer};
}

void TextReader::skip_literal(std::string_view word) {
  skip_whitespace();
  if (text_.substr(pos_, std::min(word.size(), end_ - pos_)) != word)
    fail("expected value");
  pos_ += word.size();
}

bool TextReader::read_bool() {
  if (peek() == Token::kTrue) {
    skip_literal("true");
    return true;
  }
  skip_literal("false");
  return false;
}

void TextReader::read_null() {
  skip_literal("null");
}

void TextReader::begin_object() {
  expect('{', "an object");
  enter();
}

bool TextReader::next_key(std::string& scratch, std::string_view& key) {
  skip_whitespace();
  if (pos_ < end_ && text_[pos_] == '}') {
    ++pos_;
    leave();
    return false;
  }
  if (started_[depth_]) {
    expect(',', "an object");
    skip_whitespace();
  }
  started_[depth_] = true;
  if (pos_ >= end_)
    fail("EOF while parsing an object");
  if (text_[pos_] != '"')
    fail("key must be a string");
  ++pos_;
  bool has_escapes = false;
  const std::size_t close = scan_string(has_escapes);
  if (has_escapes) {
    unescape(pos_, close, scratch);
    key = scratch;
  } else {
    key = text_.substr(pos_, close - pos_);
  }
  pos_ = close + 1;
  expect(':', "an object");
  return true;
}

void TextReader::begin_array() {
  expect('[', "an array");
  enter();
}

bool TextReader::next_element() {
  skip_whitespace();
  if (pos_ < end_ && text_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (started_[depth_])
    expect(',', "an array");
  started_[depth_] = true;
  return true;
}

void TextReader::skip_value() {
  std::string scratch;
  std::string_view key;
  switch (peek()) {
    case Token::kObject:
      begin_object();
      while (next_key(scratch, key))
        skip_value();
      return;
    case Token::kArray:
      begin_array();
      while (next_element())
        skip_value();
      return;
    case Token::kString:
      skip_string();
      return;
    case Token::kNumber:
      read_number();
      return;
    case Token::kTrue:
    case Token::kFalse:
      read_bool();
      return;
    case Token::kNull:
      read_null();
      return;
  }
}

boost::json::value TextReader::read_value() {
  switch (peek()) {
    case Token::kObject: {
      boost::json::object object;
      std::string scratch;
      std::string_view key;
      begin_object();
      while (next_key(scratch, key)) {
        const std::size_t at = offset();
        const std::string owned_key(key);
        const bool fresh = object.insert_or_assign(owned_key, read_value()).second;
        if (!fresh && refuse_repeated_)
          fail_at(at, std::string(kRepeatedMember) + owned_key + "`");
      }
      return object;
    }
    case Token::kArray: {
      boost::json::array array;
      begin_array();
      while (next_element())
        array.push_back(read_value());
      return array;
    }
    case Token::kString: {
      ++pos_;
      bool has_escapes = false;
      const std::size_t close = scan_string(has_escapes);
      boost::json::value value;
      if (has_escapes) {
        std::string unescaped;
        unescape(pos_, close, unescaped);
        value = boost::json::string(unescaped);
      } else {
        value = boost::json::string(text_.substr(pos_, close - pos_));
      }
      pos_ = close + 1;
      return value;
    }
    case Token::kNumber: {
      const std::size_t at = pos_;
      const NumberText number = read_number();
      const char* first = number.text.data();
      const char* last = first + number.text.size();
      if (number.integer) {
        std::int64_t signed_value;
        if (std::from_chars(first, last, signed_value).ec == std::errc())
          return signed_value;
        std::uint64_t unsigned_value;
        if (std::from_chars(first, last, unsigned_value).ec == std::errc())
          return unsigned_value;
      }
      double real;
      if (std::from_chars(first, last, real).ec == std::errc())
        return real;
      // Too small for a double, it is as good as zero; too large, it cannot stand for anything.
      if (is_below_double_range(number.text))
        return 0.0;
      fail_at(at, "number out of range");
    }
    case Token::kTrue:
    case Token::kFalse:
      return read_bool();
    case Token::kNull:
      read_null();
      return nullptr;
  }
  return nullptr;
}

std::string TextReader::describe_next() {
  const std::size_t saved = pos_;
  std::string text;
  switch (peek()) {
    case Token::kObject:
      text = "an object";
      break;
    case Token::kArray:
      text = "an array";
      break;
    case Token::kString: {
      std::string content;
      read_string(content);
      constexpr std::size_t kShown = 40;
      if (content.size() > kShown) {
        std::size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80)
          --cut;
        content = content.substr(0, cut) + "…";
      }
      text = "string \"" + content + "\"";
      break;
    }
    case Token::kNumber: {
      const NumberText number = read_number();
      text =
          std::string(number.integer ? "integer `" : "number `") + std::string(number.text) + "`";
      break;
    }
    case Token::kTrue:
    case Token::kFalse:
      text = read_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case Token::kNull:
      text = "null";
      break;
  }
  pos_ = saved;
  return text;
}

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace tellune::json
