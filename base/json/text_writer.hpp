#pragma once

// Writes JSON text token by token in one of two layouts. The typed codec (codec.hpp) drives
// it; it never fails.
//
// Pretty layout: one member or element per line, two spaces of indentation per level, `": "`
// between key and value, an empty array or object as `[]` / `{}`, no line break at the end.
// Compact layout: no whitespace at all.
//
// Values: strings in UTF-8 with only the quotation mark, the backslash and control characters
// escaped; doubles in the shortest form that reads back to the same double, whole numbers
// keeping ".0" (1.0, 1e20 stays 1e20), non-finite doubles as null; integers as integers.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tellune::json {

enum class Layout { kPretty, kCompact };

class TextWriter {
 public:
  // `sort_free_keys`: objects of free-form values are written in ascending byte order of
  // their keys instead of their insertion order.
  // `buffer`: memory to write into; what it holds is dropped, its capacity kept.
  explicit TextWriter(Layout layout, bool sort_free_keys = true, std::string buffer = {});

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  // A free-form value with every nested object ordered as `sort_free_keys` says.
  void value(const boost::json::value& value);
  void object(const boost::json::object& object);

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  // Places the separator and line break due before a value in the current container.
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline();
  // Writes `text` as an escaped JSON string.
  void quoted(std::string_view text);

  Layout layout_;
  bool sort_free_keys_;
  std::string out_;
  // Per open container: how many members or elements it holds so far.
  std::vector<std::size_t> counts_;
  // A key was just written; the value follows on the same line.
  bool after_key_ = false;
};

// The shortest round-trip decimal text of a finite double, keeping ".0" on whole numbers.
std::string format_double(double value);

}  // namespace tellune::json
