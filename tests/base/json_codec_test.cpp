#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/json/codec.hpp"

namespace tellune::json {
namespace sample {

enum class Colour { kLight, kDark, kSystemDefault };
BOOST_DESCRIBE_ENUM(Colour, kLight, kDark, kSystemDefault)

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
BOOST_DESCRIBE_STRUCT(Point, (), (x, y))
TELLUNE_JSON_RECORD(Point)

// A settings-like record: every key may be missing and takes its default.
struct Sample {
  std::optional<std::string> label;
  bool enabled = true;
  Colour colour = Colour::kSystemDefault;
  std::uint8_t slot = 7;
  double size = 1.0;
  std::optional<Point> point;
  std::vector<Point> points;
  std::string revision;
  friend bool operator==(const Sample&, const Sample&) = default;
};
BOOST_DESCRIBE_STRUCT(Sample, (), (label, enabled, colour, slot, size, point, points, revision))
TELLUNE_JSON_RECORD(Sample, .defaults = true)

// A tagged variant whose alternatives require their non-optional members.
struct Cast {
  std::string id;
  friend bool operator==(const Cast&, const Cast&) = default;
};
BOOST_DESCRIBE_STRUCT(Cast, (), (id))
TELLUNE_JSON_RECORD(Cast, .tag = "cast")

struct Custom {
  std::string seed;
  std::optional<std::uint8_t> color_slot;
  friend bool operator==(const Custom&, const Custom&) = default;
};
BOOST_DESCRIBE_STRUCT(Custom, (), (seed, color_slot))
TELLUNE_JSON_RECORD(Custom, .tag = "custom")

using Face = std::variant<Cast, Custom>;
TELLUNE_JSON_VARIANT(Face, "kind")

// Free-form members, a defaulted member in a strict record, a renamed key and optional
// members left out when absent.
inline constexpr std::string_view kMessageDefaults[] = {"args"};
inline constexpr KeyName kMessageKeys[] = {{"request_id", "requestId"}};
struct Message {
  std::string request_id;
  boost::json::object args;
  boost::json::value extra;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(Message, (), (request_id, args, extra, error))
TELLUNE_JSON_RECORD(Message, .defaulted = kMessageDefaults, .omit_absent = true,
                    .keys = kMessageKeys)

struct Closed {
  bool flag = false;
};
BOOST_DESCRIBE_STRUCT(Closed, (), (flag))
TELLUNE_JSON_RECORD(Closed, .defaults = true, .deny_unknown = true)

}  // namespace sample

namespace {

using sample::Sample;

constexpr std::string_view kDefaultCompact =
    R"({"label":null,"enabled":true,"colour":"system_default","slot":7,"size":1.0,)"
    R"("point":null,"points":[],"revision":""})";

// Either the compact text of the record read, or a part of the error text.
struct Case {
  const char* name;
  std::string text;
  std::string written;
  std::string error;
};

std::string sample_text(std::string_view replace_key, std::string_view value) {
  // The default compact text with one member's value replaced.
  std::string out(kDefaultCompact);
  const std::string key = "\"" + std::string(replace_key) + "\":";
  const std::size_t at = out.find(key) + key.size();
  std::size_t end = at;
  int depth = 0;
  while (end < out.size()) {
    const char c = out[end];
    if (c == '[' || c == '{')
      ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0)
        break;
      --depth;
    }
    if (c == ',' && depth == 0)
      break;
    ++end;
  }
  out.replace(at, end - at, value);
  return out;
}

TEST(JsonCodec, ReadingRules) {
  const std::string deep_unknown =
      R"({"other":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const Case cases[] = {
      {"empty object gives the defaults", "{}", std::string(kDefaultCompact), ""},
      {"whitespace around the value", " \t\r\n{}\n ", std::string(kDefaultCompact), ""},
      {"empty text", "", "", "EOF while parsing a value at line 1 column 1"},
      {"whitespace only", " \n ", "", "EOF while parsing a value at line 2 column 2"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "", "byte-order mark"},
      {"text after the value", "{} x", "", "trailing characters at line 1 column 4"},
      {"second value after the value", "{}{}", "", "trailing characters"},
      {"not an object", "null", "", "invalid type: null, expected struct Sample"},
      {"a number at the top", "1", "", "invalid type: integer `1`, expected struct Sample"},
      {"unknown key skipped", R"({"other":[1,{"a":null}],"enabled":false})",
       sample_text("enabled", "false"), ""},
      {"unknown key repeated", R"({"other":1,"other":2})", std::string(kDefaultCompact), ""},
      {"unknown key must be well-formed", R"({"other":[1,],"enabled":false})", "",
       "expected value"},
      {"unknown key nested too deep", deep_unknown, "", "nesting too deep"},
      {"duplicate key", R"({"enabled":true,"enabled":true})", "", "duplicate field `enabled`"},
      {"duplicate key in a nested record", R"({"point":{"x":1,"y":2,"x":1}})", "",
       "duplicate field `x`"},
      {"keys are case-sensitive", R"({"Enabled":false})", std::string(kDefaultCompact), ""},
      {"enum by name", R"({"colour":"dark"})", sample_text("colour", R"("dark")"), ""},
      {"enum name case matters", R"({"colour":"Dark"})", "",
       "unknown variant `Dark`, expected one of `light`, `dark`, `system_default`"},
      {"enum as a one-member object", R"({"colour":{"light":null}})",
       sample_text("colour", R"("light")"), ""},
      {"enum object with a value", R"({"colour":{"light":1}})", "",
       "invalid type: integer `1`, expected null"},
      {"enum object with two members", R"({"colour":{"light":null,"dark":null}})", "",
       "several members"},
      {"enum empty object", R"({"colour":{}})", "", "empty object"},
      {"enum of another type", R"({"colour":2})", "",
       "invalid type: integer `2`, expected one of `light`"},
      {"null for an optional text", R"({"label":null})", std::string(kDefaultCompact), ""},
      {"text for an optional text", R"({"label":"é\n"})", sample_text("label", R"("é\n")"), ""},
      {"null for a record that allows it", R"({"point":null})", std::string(kDefaultCompact), ""},
      {"null for a bool", R"({"enabled":null})", "",
       "invalid type: null, expected a boolean at line 1 column 12"},
      {"null for a text", R"({"revision":null})", "", "invalid type: null, expected a string"},
      {"null for a list", R"({"points":null})", "", "invalid type: null, expected an array"},
      {"number for a bool", R"({"enabled":1})", "",
       "invalid type: integer `1`, expected a boolean"},
      {"text for a bool", R"({"enabled":"true"})", "",
       R"(invalid type: string "true", expected a boolean)"},
      {"number for a text", R"({"label":5})", "", "invalid type: integer `5`, expected a string"},
      {"fraction for an integer", R"({"slot":1.0})", "",
       "invalid type: number `1.0`, expected an integer from 0 to 255"},
      {"exponent for an integer", R"({"slot":1e2})", "", "invalid type: number `1e2`"},
      {"integer out of range", R"({"slot":300})", "",
       "invalid value: integer `300`, expected an integer from 0 to 255"},
      {"negative integer for unsigned", R"({"slot":-1})", "", "invalid value: integer `-1`"},
      {"integer text for a double", R"({"size":2})", sample_text("size", "2.0"), ""},
      {"exponent for a double", R"({"size":1.5e1})", sample_text("size", "15.0"), ""},
      {"double out of range", R"({"size":1e400})", "", "out of range"},
      {"missing member of a strict record", R"({"point":{"x":1}})", "",
       "missing field `y` in struct Point"},
      {"strict record complete", R"({"point":{"y":2,"x":1}})",
       sample_text("point", R"({"x":1.0,"y":2.0})"), ""},
      {"record as an array", R"([null,false])", sample_text("enabled", "false"), ""},
      {"record as a full array", R"(["a",true,"dark",1,2.5,[3,4],[[5,6]],"r"])",
       R"({"label":"a","enabled":true,"colour":"dark","slot":1,"size":2.5,)"
       R"("point":{"x":3.0,"y":4.0},"points":[{"x":5.0,"y":6.0}],"revision":"r"})",
       ""},
      {"record array too long", R"([null,true,"dark",1,2.5,null,[],"r",9])", "",
       "invalid length, expected struct Sample with 8 elements"},
      {"strict record array too short", R"({"point":[1]})", "",
       "invalid length 1, expected struct Point with 2 elements"},
      {"strict record array too long", R"({"point":[1,2,3]})", "", "invalid length"},
      {"empty array is the defaults", "[]", std::string(kDefaultCompact), ""},
      {"trailing comma in an object", R"({"enabled":true,})", "", "key must be a string"},
      {"comment", "{/*x*/}", "", "key must be a string"},
      {"single quotes", "{'enabled':true}", "", "key must be a string"},
      {"leading zero", R"({"slot":01})", "", "expected `,` while parsing an object"},
      {"control character in a string", "{\"label\":\"a\tb\"}", "", "control character"},
      {"invalid UTF-8", "{\"label\":\"\xC3\x28\"}", "", "invalid UTF-8"},
      {"overlong UTF-8", "{\"label\":\"\xC0\xAF\"}", "", "invalid UTF-8"},
      {"encoded surrogate", "{\"label\":\"\xED\xA0\x80\"}", "", "invalid UTF-8"},
      {"lone surrogate escape", R"({"label":"\ud800"})", "", "lone leading surrogate"},
      {"lone trailing surrogate", R"({"label":"\udc00x"})", "", "lone trailing surrogate"},
      {"surrogate pair escape", R"({"label":"\ud83d\ude00 \u00e9\"\\\/"})",
       sample_text("label", "\"\xF0\x9F\x98\x80 \xC3\xA9\\\"\\\\/\""), ""},
      {"unterminated string", R"({"label":"abc)", "", "EOF while parsing a string"},
      {"unterminated object", R"({"enabled":true)", "", "EOF while parsing an object"},
      {"bad literal", R"({"enabled":tru})", "", "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Sample> read_back = read<Sample>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read_back) << read_back.error().message;
      EXPECT_EQ(write(*read_back), c.written);
    } else {
      ASSERT_FALSE(read_back) << write(*read_back);
      EXPECT_NE(read_back.error().message.find(c.error), std::string::npos)
          << read_back.error().message;
    }
  }
}

TEST(JsonCodec, TaggedVariants) {
  using sample::Cast;
  using sample::Custom;
  using sample::Face;
  struct VariantCase {
    const char* text;
    std::optional<Face> face;
    const char* error;
  };
  const VariantCase cases[] = {
      {R"({"kind":"cast","id":"pebble"})", Cast{"pebble"}, ""},
      {R"({"id":"pebble","kind":"cast"})", Cast{"pebble"}, ""},
      {R"({"kind":"custom","seed":"s"})", Custom{"s", std::nullopt}, ""},
      {R"({"kind":"custom","seed":"s","color_slot":null})", Custom{"s", std::nullopt}, ""},
      {R"({"kind":"custom","seed":"s","color_slot":9,"note":[1]})", Custom{"s", 9}, ""},
      {R"(["custom","s",4])", Custom{"s", 4}, ""},
      {R"({"kind":"custom","seed":"s","color_slot":300})", std::nullopt,
       "invalid value: integer `300`"},
      {R"({"kind":"Cast","id":"pebble"})", std::nullopt,
       "unknown variant `Cast`, expected `cast` or `custom`"},
      {R"({"id":"pebble"})", std::nullopt, "missing field `kind` in enum Face"},
      {R"({"kind":"cast","kind":"cast","id":"a"})", std::nullopt, "duplicate field `kind`"},
      {R"({"kind":"cast","id":"a","id":"b"})", std::nullopt, "duplicate field `id`"},
      // Members on both sides of the tag: those ahead of it are read once it is known.
      {R"({"seed":"s","kind":"custom","color_slot":4})", Custom{"s", 4}, ""},
      {R"({"id":"a","kind":"cast","id":"b"})", std::nullopt, "duplicate field `id`"},
      {R"({"kind":"cast","id":"a","kind":"cast"})", std::nullopt, "duplicate field `kind`"},
      {R"({"kind":"cast","id":"a","x":[})", std::nullopt, "expected value"},
      {R"({"kind":"cast"})", std::nullopt, "missing field `id` in struct Cast"},
      {R"({"kind":1,"id":"a"})", std::nullopt, "expected a string"},
      {"null", std::nullopt, "invalid type: null, expected enum Face"},
      {R"(["cast"])", std::nullopt, "invalid length 0, expected struct Cast with 1 elements"},
      {R"({"id":{"x":},"kind":"cast"})", std::nullopt, "expected value"},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Face> face = read<Face>(c.text);
    if (c.face) {
      ASSERT_TRUE(face) << face.error().message;
      EXPECT_EQ(*face, *c.face);
    } else {
      ASSERT_FALSE(face);
      EXPECT_NE(face.error().message.find(c.error), std::string::npos) << face.error().message;
    }
  }
  EXPECT_EQ(write(Face{Custom{"s", std::nullopt}}),
            R"({"kind":"custom","seed":"s","color_slot":null})");
  EXPECT_EQ(write(Face{Cast{"pebble"}}), R"({"kind":"cast","id":"pebble"})");
}

TEST(JsonCodec, FreeFormMembersAndRecordOptions) {
  using sample::Message;
  const Result<Message> message = read<Message>(
      R"({"requestId":"c1","extra":{"b":[1,2.5,"x"],"a":null,"b":true},"skip":1,"skip":2})");
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_TRUE(message->args.empty());
  // A repeated key of a free-form object keeps its last value; keys are written in byte order.
  EXPECT_EQ(write(*message), R"({"requestId":"c1","args":{},"extra":{"a":null,"b":true}})");

  // Unless the reading refuses them, at any depth, naming the key and where it stands.
  const Result<Message> refused =
      read<Message>(R"({"requestId":"c1","extra":{"b":[{"k":1,"k":2}]}})", RepeatedKeys::kRefused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "duplicate field `k` at line 1 column 44");
  EXPECT_TRUE(read<Message>(R"({"requestId":"c1","extra":{"a":{"a":1}},"skip":1,"skip":2})",
                            RepeatedKeys::kRefused));

  const Result<Message> with_args =
      read<Message>(R"({"requestId":"c1","args":{"z":1,"A":2},"extra":1,"error":"no"})");
  ASSERT_TRUE(with_args) << with_args.error().message;
  EXPECT_EQ(write(*with_args), R"({"requestId":"c1","args":{"A":2,"z":1},"extra":1,"error":"no"})");

  for (const char* text : {R"({"requestId":"c1","args":null})", R"({"requestId":"c1","args":[]})",
                           R"({"requestId":"c1","args":"x"})"}) {
    SCOPED_TRACE(text);
    const Result<Message> refused = read<Message>(text);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("expected an object"), std::string::npos);
  }
  const Result<Message> missing = read<Message>(R"({"args":{}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `requestId` in struct Message"),
            std::string::npos);
  const Result<Message> old_name = read<Message>(R"({"request_id":"c1"})");
  EXPECT_FALSE(old_name);

  const Result<sample::Closed> closed = read<sample::Closed>(R"({"flag":true,"other":1})");
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message.find("unknown field `other`, expected `flag`"),
            std::string::npos);
}

TEST(JsonCodec, FromAndToValue) {
  const Result<Sample> from = from_value<Sample>(boost::json::value{{"size", 2}, {"slot", 3}});
  ASSERT_TRUE(from) << from.error().message;
  EXPECT_EQ(from->size, 2.0);
  EXPECT_EQ(from->slot, 3);
  const Result<Sample> wrong = from_value<Sample>(boost::json::value{{"slot", 1.5}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: number `1.5`, expected an integer from 0 to 255");

  const boost::json::value value = to_value(Sample{});
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.get_object().begin()->key(), "label");
  EXPECT_EQ(value.at("size").as_double(), 1.0);
}

TEST(JsonWriter, PrettyLayout) {
  Sample sample;
  sample.point = sample::Point{1, -2.5};
  sample.points = {{0, 0.1}};
  EXPECT_EQ(write(sample, Layout::kPretty),
            "{\n"
            "  \"label\": null,\n"
            "  \"enabled\": true,\n"
            "  \"colour\": \"system_default\",\n"
            "  \"slot\": 7,\n"
            "  \"size\": 1.0,\n"
            "  \"point\": {\n"
            "    \"x\": 1.0,\n"
            "    \"y\": -2.5\n"
            "  },\n"
            "  \"points\": [\n"
            "    {\n"
            "      \"x\": 0.0,\n"
            "      \"y\": 0.1\n"
            "    }\n"
            "  ],\n"
            "  \"revision\": \"\"\n"
            "}");
  EXPECT_NE(write(Sample{}, Layout::kPretty).find("\"points\": [],\n"), std::string::npos);
  EXPECT_EQ(write(boost::json::value(boost::json::object{}), Layout::kPretty), "{}");
  EXPECT_EQ(write(boost::json::value{{"b", boost::json::array{}}, {"a", boost::json::object{}}},
                  Layout::kPretty),
            "{\n  \"a\": {},\n  \"b\": []\n}");
}

TEST(JsonWriter, Strings) {
  const std::string text = "q\" b\\ n\n t\t c\x01 d\x7f é 😀 /";
  EXPECT_EQ(write(text), "\"q\\\" b\\\\ n\\n t\\t c\\u0001 d\x7f é 😀 /\"");
  const Result<std::string> back = read<std::string>(write(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

// Strings are scanned in blocks, and a run's last bytes in the block that ends it: a byte that
// needs care must be found at every place in and across a block, in strings of every length
// around the block sizes, and plain bytes at or above 0x7F must pass.
TEST(JsonCodec, StringBytesAtEveryOffset) {
  struct Case {
    std::string_view bytes;
    std::string_view written;  // empty: written as it is
  };
  const Case cases[] = {{"\"", "\\\""},           {"\\", "\\\\"}, {"\x01", "\\u0001"},
                        {"\x1f", "\\u001f"},      {"\x7f", ""},   {"\xc3\xa9", ""},
                        {"\xf0\x9f\x98\x80", ""}, {" ", ""}};
  for (const Case& c : cases) {
    for (std::size_t length = 0; length <= 70; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, c.bytes);
        std::string expected = "\"" + text.substr(0, at);
        expected += c.written.empty() ? c.bytes : c.written;
        expected += text.substr(at + c.bytes.size()) + "\"";
        EXPECT_EQ(write(text), expected) << "at " << at << " of " << length;
        const Result<std::string> back = read<std::string>(write(text));
        ASSERT_TRUE(back) << "at " << at << " of " << length;
        EXPECT_EQ(*back, text);
      }
    }
  }
  for (std::string_view bad : {"\x01", "\xff", "\xc3"}) {
    for (std::size_t length = 0; length <= 70; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, bad);
        EXPECT_FALSE(read<std::string>("\"" + text + "\"")) << "at " << at << " of " << length;
      }
    }
  }
}

TEST(JsonWriter, WritingIntoAKeptBufferReplacesItsText) {
  std::string out = "left over from before";
  write_into(out, std::string(1000, 'x'));
  EXPECT_EQ(out, write(std::string(1000, 'x')));
  write_into(out, 7);
  EXPECT_EQ(out, "7");
}

TEST(JsonWriter, Numbers) {
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.35, "1.35"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1200.0, "1200.0"},
      {100000.0, "100000.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {1.5e17, "1.5e17"},
      {1e20, "1e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write(value), text);
  }
  EXPECT_EQ(write(std::int64_t{-42}), "-42");
  EXPECT_EQ(write(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");

  // Every finite double reads back exactly from what is written.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value))
      continue;
    const std::string text = format_double(value);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    const Result<double> read_back = read<double>(text);
    ASSERT_TRUE(read_back);
    ASSERT_EQ(*read_back, value);
  }
}

std::string random_text(std::mt19937& random) {
  static constexpr std::string_view kPieces[] = {"a",    "Z", " ", "\"", "\\", "\n",   "\x01",
                                                 "\x1f", "é", "ư", "😀",  "/",  "\x7f", "{"};
  std::string out;
  const int length = static_cast<int>(random() % 12);
  for (int i = 0; i < length; ++i)
    out += kPieces[random() % std::size(kPieces)];
  return out;
}

double random_double(std::mt19937& random) {
  switch (random() % 3) {
    case 0:
      return static_cast<double>(static_cast<int>(random() % 2000) - 1000);
    case 1:
      return std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 80) - 60);
    default:
      return static_cast<double>(random()) / 7.0;
  }
}

Sample random_sample(std::mt19937& random) {
  Sample sample;
  if (random() % 2)
    sample.label = random_text(random);
  sample.enabled = random() % 2;
  sample.colour = static_cast<sample::Colour>(random() % 3);
  sample.slot = static_cast<std::uint8_t>(random());
  sample.size = random_double(random);
  if (random() % 2)
    sample.point = sample::Point{random_double(random), random_double(random)};
  const int points = static_cast<int>(random() % 4);
  for (int i = 0; i < points; ++i)
    sample.points.push_back({random_double(random), random_double(random)});
  sample.revision = random_text(random);
  return sample;
}

TEST(JsonCodec, GeneratedRoundTrips) {
  std::mt19937 random(2026);
  for (int i = 0; i < 300; ++i) {
    const Sample sample = random_sample(random);
    for (Layout layout : {Layout::kPretty, Layout::kCompact}) {
      const std::string text = write(sample, layout);
      const Result<Sample> back = read<Sample>(text);
      ASSERT_TRUE(back) << back.error().message << "\n" << text;
      ASSERT_EQ(*back, sample) << text;
      ASSERT_EQ(write(*back, layout), text);
    }
    const sample::Face face =
        random() % 2
            ? sample::Face{sample::Cast{random_text(random)}}
            : sample::Face{sample::Custom{
                  random_text(random),
                  random() % 2 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(random()))
                               : std::nullopt}};
    const Result<sample::Face> face_back = read<sample::Face>(write(face, Layout::kPretty));
    ASSERT_TRUE(face_back) << face_back.error().message;
    ASSERT_EQ(*face_back, face);
  }
}

}  // namespace
}  // namespace tellune::json
