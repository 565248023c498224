#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tellune {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  const char* name;
  std::string input;
  std::string decoded;
};

// One U+FFFD per maximal subpart, as the WHATWG Encoding standard decodes.
const LossyCase kLossyCases[] = {
    {"ascii", "plain text", "plain text"},
    {"multi-byte", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E",
     "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E"},
    {"edges of the ranges", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
     "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    {"overlong two bytes", "\xC0\xAF", kR + kR},
    {"overlong three bytes", "\xE0\x80\xAF", kR + kR + kR},
    {"overlong four bytes", "\xF0\x80\x80\x80", kR + kR + kR + kR},
    {"surrogate", "\xED\xA0\x80", kR + kR + kR},
    {"above U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
    {"five-byte form", "\xF8\x88\x80\x80\x80", kR + kR + kR + kR + kR},
    {"truncated four bytes at the end", "\xF0\x9F\x98", kR},
    {"truncated three bytes before ascii",
     "\xE2\x82"
     "A",
     kR + "A"},
    {"lone continuation", "\x80", kR},
    {"never valid byte", "\xFF", kR},
    {"mixed",
     "a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     "a" + kR + kR + kR + "b" + kR + "c" + kR + kR + "d"},
    {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
};

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  for (const auto& c : kLossyCases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.decoded) << c.name;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.decoded) << c.name;
    // Each replacement counts as the one character it becomes.
    EXPECT_EQ(char_count(c.input), char_count(c.decoded)) << c.name;
  }
}

TEST(Utf8, CharacterCounts) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("Xin ch\xC3\xA0o"), 8u);
  EXPECT_EQ(char_count("\xE2\x82\xAC\xF0\x9D\x84\x9E"), 2u);
  EXPECT_EQ(char_count("a\xFF"
                       "b"),
            3u);
}

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r abc \r\n", "abc"},
      {"a b\tc", "a b\tc"},
      {"\xC2\xA0"
       "abc"
       "\xE3\x80\x80",
       "abc"},  // no-break and ideographic space
      {"\xC2\x85"
       "x"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "x"},  // next line, line/paragraph separators
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "x"
       "\xE2\x80\xAF\xE2\x81\x9F",
       "x"},
      {" \xC2\xA0 \xE3\x80\x80 ", ""},
      // Not White_Space: zero-width space, byte-order mark, Mongolian vowel separator.
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},
      {"\xEF\xBB\xBF"
       "x",
       "\xEF\xBB\xBF"
       "x"},
      {"x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},
      // Ill-formed bytes are not white space and stay.
      {" \xFF ", "\xFF"},
  };
  for (const auto& [input, trimmed] : cases)
    EXPECT_EQ(trim_white_space(input), trimmed) << input;
}

TEST(WhiteSpace, TheFullProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {0x08u, 0x0Eu, 0x1Cu, 0x1Fu, 0x200Bu, 0x180Eu, 0xFEFFu, 0x205Eu, 0x3001u})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(FullSentence, EndsWithOnePeriodAfterTrailingBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"Is a directory", "Is a directory."},
      {"Already a sentence.", "Already a sentence."},
      {"Is it?", "Is it?"},
      {"Stop!", "Stop!"},
      {"Could not resolve host: a.example\n", "Could not resolve host: a.example."},
      {"Trailing space  ", "Trailing space."},
      {"", ""},
  };
  for (const auto& [text, sentence] : cases)
    EXPECT_EQ(full_sentence(text), sentence) << text;
}

}  // namespace
}  // namespace tellune
