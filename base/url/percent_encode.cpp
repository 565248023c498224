#include "base/url/percent_encode.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/text.hpp"
#include "base/url/url.hpp"

namespace tellune::url {
namespace {

constexpr unsigned char bit(EncodeSet set) {
  return static_cast<unsigned char>(set);
}

// For each byte, the sets that escape it. The sets nest (path within userinfo within component
// within form), except the fragment and query sets which only share the C0 control set.
constexpr std::array<unsigned char, 256> kSets = [] {
  std::array<unsigned char, 256> table{};
  const unsigned char all = 0xFF;
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b > 0x7E)
      table[b] = all;
  }
  const auto add = [&](std::string_view chars, unsigned char sets) {
    for (char c : chars)
      table[static_cast<unsigned char>(c)] |= sets;
  };
  const unsigned char form = bit(EncodeSet::kForm);
  const unsigned char component = form | bit(EncodeSet::kComponent);
  const unsigned char userinfo = component | bit(EncodeSet::kUserinfo);
  const unsigned char path = userinfo | bit(EncodeSet::kPath);
  const unsigned char query = path | bit(EncodeSet::kQuery) | bit(EncodeSet::kSpecialQuery);
  add(" \"<>", query | bit(EncodeSet::kFragment));
  add("#", query);
  add("'", bit(EncodeSet::kSpecialQuery) | form);
  add("`", path | bit(EncodeSet::kFragment));
  add("?^{}", path);
  add("/:;=@[\\]|", userinfo);
  add("$%&+,", component);
  add("!()~", form);
  return table;
}();

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  return (kSets[byte] & bit(set)) != 0;
}

void percent_encode_byte(std::string& out, unsigned char byte, EncodeSet set) {
  if (in_encode_set(byte, set)) {
    const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escaped, 3);
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  // Copies each run of bytes that need no escape in one go.
  const unsigned char mask = bit(set);
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((kSets[byte] & mask) != 0) {
      out.append(text.data() + run, i - run);
      const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escaped, 3);
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  const auto encode = [&out](std::string_view text) {
    for (char c : text) {
      if (c == ' ')
        out.push_back('+');
      else
        percent_encode_byte(out, static_cast<unsigned char>(c), EncodeSet::kForm);
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0)
      out.push_back('&');
    encode(pairs[i].first);
    out.push_back('=');
    encode(pairs[i].second);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
  const auto decode = [](std::string_view part) {
    std::string plus_as_space(part);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return decode_utf8_lossy(percent_decode(plus_as_space));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      pairs.emplace_back(decode(pair.substr(0, equals)), equals == std::string_view::npos
                                                             ? std::string()
                                                             : decode(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace tellune::url
