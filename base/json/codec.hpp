#pragma once

// The strict JSON codec every record of the application goes through. A record declares its
// members once with BOOST_DESCRIBE_STRUCT (an enumeration with BOOST_DESCRIBE_ENUM) and names
// itself with TELLUNE_JSON_RECORD; reading and writing are derived from that.
//
// Reading rules (the whole text is refused on any error; no partial record is returned):
// - keys are compared exactly; a known key given twice is an error naming it; an unknown key
//   is skipped (its value must still be well-formed) unless the record refuses unknown keys;
// - types are exact: a bool is only true/false, an integer member only takes integer text
//   (no fraction, no exponent) within its range, a double takes any number;
// - null is accepted only by std::optional members;
// - a missing key takes the member's default where the record allows it (`.defaults`, a
//   std::optional member, or a member listed in `.defaulted`), otherwise it is an error;
// - a record is also read from an array of its members' values in declaration order; values
//   that may be missing may be left off the end, more values than members is an error;
// - an enumeration is read from its name (exact case) or from a one-member object whose key
//   is the name and whose value is null; its wire name is the enumerator's name, or for a
//   kCamelCase enumerator the snake_case text after the k (kReadOnly is "read_only");
// - a tagged variant (TELLUNE_JSON_VARIANT) is an object whose tag key, anywhere among its
//   members, names the alternative (each alternative's `.tag`), or an array whose first value
//   is the tag;
// - boost::json::value members take any value, boost::json::object members any object; in
//   them a key given twice keeps its last value, unless the reading refuses repeated keys.
// - after the top-level value only whitespace may follow; a byte-order mark is refused.
// Error texts name what was expected ("struct Settings") and where ("at line 3 column 9").
//
// Writing: records as objects with every member in declaration order (a std::optional holding
// none as null, or left out where the record says `.omit_absent`); tagged variants with the
// tag first; enumerations by name; free-form objects with their keys in byte order; numbers as
// text_writer.hpp describes.

#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/text_reader.hpp"
#include "base/json/text_writer.hpp"
#include "base/result.hpp"

namespace tellune::json {

// A member whose JSON key differs from its C++ name.
struct KeyName {
  std::string_view member;
  std::string_view key;
};

// What a record declares about itself beyond its members.
struct RecordOptions {
  // The name errors use: "struct {name}".
  std::string_view name;
  // Every missing key takes the member's default (settings-like records). Without it, only
  // std::optional members and those in `defaulted` may be missing.
  bool defaults = false;
  std::span<const std::string_view> defaulted = {};
  // An unknown key is an error instead of being skipped.
  bool deny_unknown = false;
  // std::optional members holding none are left out when writing instead of written as null.
  bool omit_absent = false;
  // The tag value of this record as an alternative of a tagged variant.
  std::string_view tag = {};
  std::span<const KeyName> keys = {};
};

// What a tagged variant declares: its name for errors and the key that holds the tag.
struct VariantOptions {
  std::string_view name;
  std::string_view tag_key;
};

// Declares the options of a described record, in the record's namespace:
//   TELLUNE_JSON_RECORD(Settings, .defaults = true)
#define TELLUNE_JSON_RECORD(Type, ...)                                         \
  constexpr ::tellune::json::RecordOptions tellune_json_options(const Type*) { \
    return {.name = #Type __VA_OPT__(, ) __VA_ARGS__};                         \
  }

// Declares a std::variant alias of described records as tagged by `tag_key`, in the namespace
// of its alternatives:  TELLUNE_JSON_VARIANT(Character, "kind")
#define TELLUNE_JSON_VARIANT(Alias, tag_key_text)                                \
  constexpr ::tellune::json::VariantOptions tellune_json_variant(const Alias*) { \
    return {.name = #Alias, .tag_key = tag_key_text};                            \
  }

// What a free-form member does with a key given twice.
enum class RepeatedKeys { kLastWins, kRefused };

// Reads a whole JSON text as a T.
template <class T>
Result<T> read(std::string_view text, RepeatedKeys repeated = RepeatedKeys::kLastWins);

// Reads a free-form value as a T by the same rules (used for values that arrived inside a
// larger document, such as command arguments). Error texts carry no position.
template <class T>
Result<T> from_value(const boost::json::value& value);

// Writes a T as JSON text.
template <class T>
std::string write(const T& value, Layout layout = Layout::kCompact);
// The same text written into `out`, replacing what it held but keeping its memory, for a writer
// of many large documents.
template <class T>
void write_into(std::string& out, const T& value, Layout layout = Layout::kCompact);

// A T as a free-form value (records keep their member order in the object).
template <class T>
boost::json::value to_value(const T& value);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;
template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value && !std::is_union_v<T>;
template <class T>
concept TaggedVariant = IsVariant<T>::value && requires(const T* p) {
  { tellune_json_variant(p) } -> std::same_as<VariantOptions>;
};

template <class T>
constexpr RecordOptions record_options() {
  static_assert(
      requires(const T* p) { tellune_json_options(p); },
      "a described record needs TELLUNE_JSON_RECORD beside it");
  return tellune_json_options(static_cast<const T*>(nullptr));
}
template <class T>
constexpr VariantOptions variant_options() {
  return tellune_json_variant(static_cast<const T*>(nullptr));
}

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T, class D>
constexpr std::string_view member_key() {
  for (const KeyName& renamed : record_options<T>().keys) {
    if (renamed.member == std::string_view(D::name))
      return renamed.key;
  }
  return D::name;
}

template <class T, class D>
constexpr bool may_be_missing() {
  using Member = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
  constexpr RecordOptions options = record_options<T>();
  if (options.defaults || IsOptional<Member>::value)
    return true;
  for (std::string_view name : options.defaulted) {
    if (name == std::string_view(D::name))
      return true;
  }
  return false;
}

// The wire name of an enumerator: kCamelCase becomes camel_case; other names are kept.
struct WireName {
  std::array<char, 48> chars{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {chars.data(), size}; }
};

constexpr WireName wire_name(std::string_view name) {
  WireName out;
  const bool camel = name.size() >= 2 && name[0] == 'k' && name[1] >= 'A' && name[1] <= 'Z';
  if (!camel) {
    for (char c : name)
      out.chars[out.size++] = c;
    return out;
  }
  for (char c : name.substr(1)) {
    if (c >= 'A' && c <= 'Z') {
      if (out.size > 0)
        out.chars[out.size++] = '_';
      out.chars[out.size++] = static_cast<char>(c - 'A' + 'a');
    } else {
      out.chars[out.size++] = c;
    }
  }
  return out;
}

template <class E>
struct EnumTable {
  static constexpr auto entries = []<template <class...> class L, class... D>(L<D...>) {
    return std::array<std::pair<E, WireName>, sizeof...(D)>{
        std::pair<E, WireName>{D::value, wire_name(D::name)}...};
  }(boost::describe::describe_enumerators<E>());
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string name_list(const Names& names) {
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

template <class E>
std::string enum_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : EnumTable<E>::entries)
    names.push_back(entry.second.view());
  return name_list(names);
}

template <class V>
std::vector<std::string_view> variant_tags() {
  return [&]<class... A>(std::variant<A...>*) {
    return std::vector<std::string_view>{record_options<A>().tag...};
  }(static_cast<V*>(nullptr));
}

template <class T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_integral_v<T>) {
    return "an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
  } else if constexpr (std::is_floating_point_v<T>) {
    return "a number";
  } else if constexpr (IsOptional<T>::value) {
    return expected_name<typename T::value_type>() + " or null";
  } else if constexpr (IsVector<T>::value) {
    return "an array";
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    return "an object";
  } else if constexpr (DescribedEnum<T>) {
    return enum_names<T>();
  } else if constexpr (TaggedVariant<T>) {
    return "enum " + std::string(variant_options<T>().name);
  } else {
    return "struct " + std::string(record_options<T>().name);
  }
}

[[noreturn]] inline void invalid_type(TextReader& reader, const std::string& expected) {
  const std::size_t at = reader.value_offset();
  reader.fail_at(at, "invalid type: " + reader.describe_next() + ", expected " + expected);
}

template <class T>
void read_into(TextReader& reader, T& out);

template <class T>
void read_integer(TextReader& reader, T& out) {
  if (reader.peek() != Token::kNumber)
    invalid_type(reader, expected_name<T>());
  const std::size_t at = reader.value_offset();
  const NumberText number = reader.read_number();
  if (!number.integer) {
    reader.fail_at(at, "invalid type: number `" + std::string(number.text) + "`, expected " +
                           expected_name<T>());
  }
  const char* last = number.text.data() + number.text.size();
  const auto result = std::from_chars(number.text.data(), last, out);
  if (result.ec != std::errc() || result.ptr != last) {
    reader.fail_at(at, "invalid value: integer `" + std::string(number.text) + "`, expected " +
                           expected_name<T>());
  }
}

template <class T>
void read_double(TextReader& reader, T& out) {
  if (reader.peek() != Token::kNumber)
    invalid_type(reader, expected_name<T>());
  const std::size_t at = reader.value_offset();
  const NumberText number = reader.read_number();
  const char* last = number.text.data() + number.text.size();
  if (std::from_chars(number.text.data(), last, out).ec != std::errc())
    reader.fail_at(at, "invalid value: number `" + std::string(number.text) + "` out of range");
}

template <class E>
void read_enum_name(TextReader& reader, std::size_t at, std::string_view name, E& out) {
  for (const auto& [value, wire] : EnumTable<E>::entries) {
    if (wire.view() == name) {
      out = value;
      return;
    }
  }
  reader.fail_at(at, "unknown variant `" + std::string(name) + "`, expected " + enum_names<E>());
}

template <class E>
void read_enum(TextReader& reader, E& out) {
  const std::size_t at = reader.value_offset();
  const Token token = reader.peek();
  if (token == Token::kString) {
    std::string name;
    reader.read_string(name);
    read_enum_name(reader, at, name, out);
    return;
  }
  if (token != Token::kObject)
    invalid_type(reader, expected_name<E>());
  std::string scratch;
  std::string_view key;
  reader.begin_object();
  if (!reader.next_key(scratch, key))
    reader.fail_at(at, "invalid value: an empty object, expected " + expected_name<E>());
  read_enum_name(reader, at, key, out);
  if (reader.peek() != Token::kNull)
    invalid_type(reader, "null");
  reader.read_null();
  if (reader.next_key(scratch, key))
    reader.fail_at(at, "invalid value: an object of several members, expected one name");
}

// Members read so far, one bit per member in declaration order.
using SeenMembers = std::uint64_t;

// Reads the value of the member named `key` into `out`; answers false for an unknown key
// (the value is left unread).
template <class T>
bool read_member(TextReader& reader, T& out, std::string_view key, SeenMembers& seen) {
  bool known = false;
  std::size_t index = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto member) {
    using D = decltype(member);
    if (!known && key == member_key<T, D>()) {
      known = true;
      const SeenMembers bit = SeenMembers{1} << index;
      if (seen & bit)
        reader.fail(std::string(kRepeatedMember) + std::string(key) + "`");
      seen |= bit;
      read_into(reader, out.*D::pointer);
    }
    ++index;
  });
  return known;
}

template <class T>
void check_missing(const TextReader& reader, std::size_t at, SeenMembers seen) {
  std::size_t index = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto member) {
    using D = decltype(member);
    if (!may_be_missing<T, D>() && !(seen & (SeenMembers{1} << index))) {
      reader.fail_at(
          at, "missing field `" + std::string(member_key<T, D>()) + "` in " + expected_name<T>());
    }
    ++index;
  });
}

template <class T>
void unknown_member(TextReader& reader, std::string_view key) {
  if constexpr (record_options<T>().deny_unknown) {
    std::vector<std::string_view> keys;
    boost::mp11::mp_for_each<Members<T>>(
        [&](auto member) { keys.push_back(member_key<T, decltype(member)>()); });
    reader.fail("unknown field `" + std::string(key) + "`, expected " + name_list(keys));
  }
  reader.skip_value();
}

// Reads the remaining elements of an array (its '[' and any leading tag already read) as the
// members of T in declaration order.
template <class T>
void read_record_elements(TextReader& reader, std::size_t at, T& out) {
  constexpr std::size_t kCount = boost::mp11::mp_size<Members<T>>::value;
  std::size_t read_count = 0;
  bool open = true;
  boost::mp11::mp_for_each<Members<T>>([&](auto member) {
    using D = decltype(member);
    if (open && !reader.next_element())
      open = false;
    if (open) {
      read_into(reader, out.*D::pointer);
      ++read_count;
    } else if (!may_be_missing<T, D>()) {
      reader.fail_at(at, "invalid length " + std::to_string(read_count) + ", expected " +
                             expected_name<T>() + " with " + std::to_string(kCount) + " elements");
    }
  });
  if (open && reader.next_element()) {
    reader.fail_at(at, "invalid length, expected " + expected_name<T>() + " with " +
                           std::to_string(kCount) + " elements");
  }
}

template <class T>
void read_record(TextReader& reader, T& out) {
  static_assert(boost::mp11::mp_size<Members<T>>::value <= 64, "too many members for one record");
  const std::size_t at = reader.value_offset();
  const Token token = reader.peek();
  if (token == Token::kArray) {
    reader.begin_array();
    read_record_elements(reader, at, out);
    return;
  }
  if (token != Token::kObject)
    invalid_type(reader, expected_name<T>());
  reader.begin_object();
  SeenMembers seen = 0;
  std::string scratch;
  std::string_view key;
  while (reader.next_key(scratch, key)) {
    if (!read_member(reader, out, key, seen))
      unknown_member<T>(reader, key);
  }
  check_missing<T>(reader, at, seen);
}

// A member ahead of the tag, kept as the span of its value until the tag names the record.
struct PendingMember {
  std::string key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Picks the alternative named `tag` and hands it to `read`.
template <class V, class Read>
void with_alternative(TextReader& reader, std::size_t at, std::string_view tag, V& out, Read read) {
  bool found = false;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<V>>>([&](auto index) {
    using A = std::variant_alternative_t<decltype(index)::value, V>;
    if (!found && record_options<A>().tag == tag) {
      found = true;
      read(out.template emplace<A>());
    }
  });
  if (!found) {
    reader.fail_at(
        at, "unknown variant `" + std::string(tag) + "`, expected " + name_list(variant_tags<V>()));
  }
}

// The object form: only the members ahead of the tag are scanned twice (once to find the tag,
// once to read them); from the tag on, members are read straight into the record, so a frame
// that leads with its tag, as every writer of this codec does, is read in one pass.
template <class V>
void read_tagged_object(TextReader& reader, std::size_t at, V& out) {
  constexpr VariantOptions options = variant_options<V>();
  reader.begin_object();
  std::vector<PendingMember> ahead;
  std::string tag;
  bool tagged = false;
  std::string scratch;
  std::string_view key;
  while (!tagged && reader.next_key(scratch, key)) {
    if (key == options.tag_key) {
      read_into(reader, tag);
      tagged = true;
      continue;
    }
    PendingMember member{std::string(key), reader.value_offset(), 0};
    reader.skip_value();
    member.end = reader.offset();
    ahead.push_back(std::move(member));
  }
  if (!tagged)
    reader.fail_at(at,
                   "missing field `" + std::string(options.tag_key) + "` in " + expected_name<V>());
  with_alternative(reader, at, tag, out, [&](auto& alternative) {
    using A = std::remove_cvref_t<decltype(alternative)>;
    SeenMembers seen = 0;
    for (const PendingMember& member : ahead) {
      TextReader value(reader.text(), member.begin, member.end);
      if (reader.refuses_repeated_keys())
        value.refuse_repeated_keys();
      if (!read_member(value, alternative, member.key, seen))
        unknown_member<A>(value, member.key);
    }
    while (reader.next_key(scratch, key)) {
      if (key == options.tag_key)
        reader.fail(std::string(kRepeatedMember) + std::string(key) + "`");
      if (!read_member(reader, alternative, key, seen))
        unknown_member<A>(reader, key);
    }
    check_missing<A>(reader, at, seen);
  });
}

template <class V>
void read_variant(TextReader& reader, V& out) {
  const std::size_t at = reader.value_offset();
  const Token token = reader.peek();
  if (token == Token::kArray) {
    reader.begin_array();
    if (!reader.next_element())
      reader.fail_at(at, "invalid length 0, expected " + expected_name<V>());
    std::string tag;
    read_into(reader, tag);
    with_alternative(reader, at, tag, out,
                     [&](auto& alternative) { read_record_elements(reader, at, alternative); });
    return;
  }
  if (token != Token::kObject)
    invalid_type(reader, expected_name<V>());
  read_tagged_object(reader, at, out);
}

template <class T>
void read_into(TextReader& reader, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    const Token token = reader.peek();
    if (token != Token::kTrue && token != Token::kFalse)
      invalid_type(reader, expected_name<T>());
    out = reader.read_bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (reader.peek() != Token::kString)
      invalid_type(reader, expected_name<T>());
    reader.read_string(out);
  } else if constexpr (std::is_integral_v<T>) {
    read_integer(reader, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    read_double(reader, out);
  } else if constexpr (IsOptional<T>::value) {
    if (reader.peek() == Token::kNull) {
      reader.read_null();
      out.reset();
    } else {
      typename T::value_type value{};
      read_into(reader, value);
      out = std::move(value);
    }
  } else if constexpr (IsVector<T>::value) {
    if (reader.peek() != Token::kArray)
      invalid_type(reader, expected_name<T>());
    out.clear();
    reader.begin_array();
    while (reader.next_element())
      read_into(reader, out.emplace_back());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = reader.read_value();
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (reader.peek() != Token::kObject)
      invalid_type(reader, expected_name<T>());
    out = std::move(reader.read_value().get_object());
  } else if constexpr (DescribedEnum<T>) {
    read_enum(reader, out);
  } else if constexpr (TaggedVariant<T>) {
    read_variant(reader, out);
  } else {
    static_assert(DescribedRecord<T>, "no JSON form for this type");
    read_record(reader, out);
  }
}

template <class T>
void write_from(TextWriter& writer, const T& value);

template <class T>
void write_members(TextWriter& writer, const T& value) {
  boost::mp11::mp_for_each<Members<T>>([&](auto member) {
    using D = decltype(member);
    const auto& field = value.*D::pointer;
    if constexpr (IsOptional<std::remove_cvref_t<decltype(field)>>::value) {
      if (record_options<T>().omit_absent && !field)
        return;
    }
    writer.key(member_key<T, D>());
    write_from(writer, field);
  });
}

template <class T>
void write_from(TextWriter& writer, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    writer.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    writer.unsigned_integer(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    writer.number(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value)
      write_from(writer, *value);
    else
      writer.null();
  } else if constexpr (IsVector<T>::value) {
    writer.begin_array();
    for (const auto& element : value)
      write_from(writer, element);
    writer.end_array();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writer.value(value);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    writer.object(value);
  } else if constexpr (DescribedEnum<T>) {
    for (const auto& [enumerator, wire] : EnumTable<T>::entries) {
      if (enumerator == value) {
        writer.string(wire.view());
        return;
      }
    }
    writer.null();  // not an enumerator: a value cast in by force
  } else if constexpr (TaggedVariant<T>) {
    std::visit(
        [&](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          writer.begin_object();
          writer.key(variant_options<T>().tag_key);
          writer.string(record_options<A>().tag);
          write_members(writer, alternative);
          writer.end_object();
        },
        value);
  } else {
    static_assert(DescribedRecord<T>, "no JSON form for this type");
    writer.begin_object();
    write_members(writer, value);
    writer.end_object();
  }
}

template <class T>
Result<T> read_text(std::string_view text, bool with_position,
                    RepeatedKeys repeated = RepeatedKeys::kLastWins) {
  try {
    TextReader reader(text);
    if (repeated == RepeatedKeys::kRefused)
      reader.refuse_repeated_keys();
    T value{};
    read_into(reader, value);
    reader.finish();
    return value;
  } catch (ReadFailure& failure) {
    if (with_position)
      failure.message += position_text(text, failure.offset);
    return fail(std::move(failure.message));
  }
}

}  // namespace detail

template <class T>
Result<T> read(std::string_view text, RepeatedKeys repeated) {
  return detail::read_text<T>(text, true, repeated);
}

template <class T>
Result<T> from_value(const boost::json::value& value) {
  return detail::read_text<T>(write(value), false);
}

template <class T>
std::string write(const T& value, Layout layout) {
  TextWriter writer(layout);
  detail::write_from(writer, value);
  return std::move(writer).text();
}

template <class T>
void write_into(std::string& out, const T& value, Layout layout) {
  TextWriter writer(layout, true, std::move(out));
  detail::write_from(writer, value);
  out = std::move(writer).text();
}

template <class T>
boost::json::value to_value(const T& value) {
  TextWriter writer(Layout::kCompact, false);
  detail::write_from(writer, value);
  TextReader reader(writer.text());
  return reader.read_value();
}

}  // namespace tellune::json
