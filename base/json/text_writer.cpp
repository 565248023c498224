#include "base/json/text_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/json/byte_scan.hpp"

namespace tellune::json {

std::string format_double(double value) {
  // The shortest digits come from to_chars in scientific form ("d.ddde±x"); they are then
  // laid out in plain decimal where that stays short (exponents from -5 to 16).
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1)
    digits.append(text.substr(2, e - 2));
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // Decimal point position relative to the digits: the value is 0.digits × 10^point.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

TextWriter::TextWriter(Layout layout, bool sort_free_keys, std::string buffer)
    : layout_(layout), sort_free_keys_(sort_free_keys), out_(std::move(buffer)) {
  out_.clear();
}

void TextWriter::newline() {
  // The line break and the indentation of the usual depths in one append.
  constexpr std::string_view kBreak =
      "\n                                                                ";
  const std::size_t indent = counts_.size() * 2;
  if (indent < kBreak.size()) {
    out_.append(kBreak.data(), indent + 1);
    return;
  }
  out_.push_back('\n');
  out_.append(indent, ' ');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty())
    return;
  if (counts_.back()++ > 0)
    out_.push_back(',');
  if (layout_ == Layout::kPretty)
    newline();
}

void TextWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  counts_.push_back(0);
}

void TextWriter::close(char bracket) {
  const std::size_t count = counts_.back();
  counts_.pop_back();
  if (count > 0 && layout_ == Layout::kPretty)
    newline();
  out_.push_back(bracket);
}

void TextWriter::begin_object() {
  open('{');
}
void TextWriter::end_object() {
  close('}');
}
void TextWriter::begin_array() {
  open('[');
}
void TextWriter::end_array() {
  close(']');
}

void TextWriter::key(std::string_view name) {
  before_value();
  quoted(name);
  out_ += layout_ == Layout::kPretty ? ": " : ":";
  after_key_ = true;
}

void TextWriter::string(std::string_view text) {
  before_value();
  quoted(text);
}

void TextWriter::quoted(std::string_view text) {
  // When the text must grow, it grows with room for the few members and brackets that usually
  // follow: a long string near the end of a document (a base64 payload) would otherwise make it
  // grow, and be copied whole again, a few bytes later.
  constexpr std::size_t kSlack = 64;
  const std::size_t needed = text.size() + 2;
  if (out_.capacity() - out_.size() < needed)
    out_.reserve(out_.size() + needed + kSlack);
  out_.push_back('"');
  std::size_t run = 0;
  while (run < text.size()) {
    const std::size_t i = find_special_byte(text.data(), run, text.size(), false);
    out_.append(text.data() + run, i - run);
    if (i == text.size())
      break;
    run = i + 1;
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
      }
    }
  }
  out_.push_back('"');
}

void TextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::integer(std::int64_t value) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void TextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void TextWriter::number(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  out_ += format_double(value);
}

void TextWriter::value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      null();
      return;
    case boost::json::kind::bool_:
      boolean(value.get_bool());
      return;
    case boost::json::kind::int64:
      integer(value.get_int64());
      return;
    case boost::json::kind::uint64:
      unsigned_integer(value.get_uint64());
      return;
    case boost::json::kind::double_:
      number(value.get_double());
      return;
    case boost::json::kind::string:
      string(value.get_string());
      return;
    case boost::json::kind::array:
      begin_array();
      for (const boost::json::value& element : value.get_array())
        this->value(element);
      end_array();
      return;
    case boost::json::kind::object:
      object(value.get_object());
      return;
  }
}

void TextWriter::object(const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const boost::json::key_value_pair& member : object)
    members.push_back(&member);
  if (sort_free_keys_) {
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
  }
  begin_object();
  for (const boost::json::key_value_pair* member : members) {
    key(member->key());
    value(member->value());
  }
  end_object();
}

}  // namespace tellune::json
