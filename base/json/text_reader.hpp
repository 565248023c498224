#pragma once

// A strict pull reader over one JSON text (RFC 8259, nothing more): no comments, no trailing
// commas, no byte-order mark, valid UTF-8 only, lone surrogate escapes refused. The typed
// codec (codec.hpp) drives it token by token so that records are read straight from the text,
// duplicate keys can be told apart from skipped ones, and an integer is told from a number by
// its text.
//
// Every failure throws ReadFailure carrying the message and the byte offset where it was met;
// the codec's public entry points turn it into a Result, so nothing partial ever escapes.

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tellune::json {

// Thrown inside the codec only; `read` and friends catch it at their edge.
// How the failure of a member given twice begins; the member's name follows, then "`".
inline constexpr std::string_view kRepeatedMember = "duplicate field `";

struct ReadFailure {
  std::string message;
  std::size_t offset = 0;
};

// The JSON type of the next value, as far as its first character tells.
enum class Token { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// How a number was written: integer text has no fraction and no exponent.
struct NumberText {
  std::string_view text;
  bool integer = false;
};

class TextReader {
 public:
  // Deeper nesting than this is refused, which bounds the recursion of every reader.
  static constexpr int kMaxDepth = 128;

  // Reads `text` from its start. Refuses a byte-order mark and a text holding only whitespace
  // at the first call.
  explicit TextReader(std::string_view text);
  // Reads the value that spans [begin, end) of `text`; offsets in errors stay those of `text`.
  TextReader(std::string_view text, std::size_t begin, std::size_t end);

  // Skips whitespace and tells the type of the next value; fails at the end of the text or at
  // a character that starts no value.
  Token peek();

  // Each reads one value of its type; peek() must have told that type.
  void read_string(std::string& out);
  NumberText read_number();
  bool read_bool();
  void read_null();

  // Objects: begin_object() consumes '{'; next_key() moves to the next member, answering
  // false at '}', and otherwise its key (a view into the text, or into `scratch` when the key
  // holds escapes) with the reader placed on the member's value.
  void begin_object();
  bool next_key(std::string& scratch, std::string_view& key);

  // Arrays: begin_array() consumes '['; next_element() answers false at ']'.
  void begin_array();
  bool next_element();

  // Reads any well-formed value without keeping it.
  void skip_value();
  // Reads any value as a free-form JSON value; a key given twice keeps its last value, or is
  // refused ("duplicate field `key`") once refuse_repeated_keys() was called.
  boost::json::value read_value();
  void refuse_repeated_keys() { refuse_repeated_ = true; }
  bool refuses_repeated_keys() const { return refuse_repeated_; }

  // Offsets of the next value (after whitespace) and of the reader itself.
  std::size_t value_offset();
  std::size_t offset() const { return pos_; }
  // The whole text this reader reads a part of.
  std::string_view text() const { return text_; }

  // Requires that only whitespace is left.
  void finish();

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at(std::size_t offset, std::string message) const;

  // A short text naming the next value for "invalid type" messages: "null", "an object",
  // "string \"ab\"", "integer `1`", ...; consumes nothing observable.
  std::string describe_next();

 private:
  void skip_whitespace();
  void expect(char c, const char* what);
  void enter();
  void leave() { --depth_; }
  void skip_string();
  // Scans a string body after its opening quote; answers the end of its raw text (the
  // closing quote) and whether it holds escapes. Validates UTF-8 and escapes.
  std::size_t scan_string(bool& has_escapes);
  void unescape(std::size_t begin, std::size_t end, std::string& out) const;
  void skip_literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  int depth_ = 0;
  bool refuse_repeated_ = false;
  // Per open container, whether a member was read already (so a comma must come next).
  std::array<bool, kMaxDepth + 1> started_{};
};

// The line and column (both from 1) of a byte offset in `text`, as " at line L column C".
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace tellune::json
