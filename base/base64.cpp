#include "base/base64.hpp"

#include <array>
#include <stdexcept>

namespace tellune {
namespace {

constexpr std::string_view kStandardDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kNotADigit = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view digits) {
  DecodeTable table{};
  table.fill(kNotADigit);
  for (std::size_t i = 0; i < digits.size(); ++i)
    table[static_cast<unsigned char>(digits[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardDigits);
constexpr DecodeTable kUrlSafeTable = make_decode_table(kUrlSafeDigits);

constexpr std::string_view kBadCharacter = "The text holds a character that is not base64.";
constexpr std::string_view kBadPadding = "The base64 text has wrong padding.";
constexpr std::string_view kBadLength = "The base64 text has a length that no encoding gives.";
constexpr std::string_view kLeftoverBits = "The base64 text has non-zero bits after its last byte.";

std::string_view digits_of(Base64Form form) {
  return form.alphabet == Base64Form::Alphabet::kStandard ? kStandardDigits : kUrlSafeDigits;
}

const DecodeTable& table_of(Base64Form form) {
  return form.alphabet == Base64Form::Alphabet::kStandard ? kStandardTable : kUrlSafeTable;
}

// Writes the text of `size` bytes at `data` to `o`, which has room for exactly that.
void encode(const std::uint8_t* data, std::size_t size, Base64Form form, char* o) {
  const char* digits = digits_of(form).data();
  const std::size_t whole = size / 3;
  const std::size_t rest = size % 3;
  for (std::size_t i = 0; i < whole; ++i, data += 3, o += 4) {
    const std::uint32_t v =
        (std::uint32_t{data[0]} << 16) | (std::uint32_t{data[1]} << 8) | data[2];
    o[0] = digits[v >> 18];
    o[1] = digits[(v >> 12) & 0x3F];
    o[2] = digits[(v >> 6) & 0x3F];
    o[3] = digits[v & 0x3F];
  }
  if (rest != 0) {
    const std::uint32_t v = (std::uint32_t{data[0]} << 16) | (rest == 2 ? data[1] << 8 : 0);
    o[0] = digits[v >> 18];
    o[1] = digits[(v >> 12) & 0x3F];
    if (rest == 2)
      o[2] = digits[(v >> 6) & 0x3F];
    if (form.padded) {
      if (rest == 1)
        o[2] = '=';
      o[3] = '=';
    }
  }
}

std::string encode(const std::uint8_t* data, std::size_t size, Base64Form form) {
  std::string out(base64_encoded_size(size, form), '\0');
  encode(data, size, form, out.data());
  return out;
}

// Why the quad or tail `chars` failed to decode: a "=" inside the text is misplaced padding.
std::unexpected<Error> refuse(std::string_view chars, const DecodeTable& table) {
  for (char c : chars) {
    if (table[static_cast<unsigned char>(c)] == kNotADigit)
      return fail(std::string(c == '=' ? kBadPadding : kBadCharacter));
  }
  return fail(std::string(kBadCharacter));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  return encode(bytes.data(), bytes.size(), form);
}

std::string base64_encode(std::string_view bytes, Base64Form form) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), form);
}

std::size_t base64_encoded_size(std::size_t size, Base64Form form) {
  const std::size_t rest = size % 3;
  return size / 3 * 4 + (rest == 0 ? 0 : form.padded ? 4 : rest + 1);
}

void base64_encode_to(std::string_view bytes, Base64Form form, std::span<char> out) {
  if (out.size() != base64_encoded_size(bytes.size(), form))
    throw std::length_error("base64_encode_to: the output has the wrong length");
  encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), form, out.data());
}

Result<std::string> base64_decode(std::string_view text, Base64Form form) {
  const DecodeTable& table = table_of(form);
  if (form.padded) {
    if (text.size() % 4 != 0)
      return fail(std::string(kBadPadding));
    std::size_t padding = 0;
    while (padding < 3 && padding < text.size() && text[text.size() - 1 - padding] == '=')
      ++padding;
    if (padding > 2)
      return fail(std::string(kBadPadding));
    text.remove_suffix(padding);
  }
  const std::size_t rest = text.size() % 4;
  if (rest == 1)
    return fail(std::string(kBadLength));
  const std::size_t whole = text.size() / 4;
  std::string out(whole * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  for (std::size_t i = 0; i < whole; ++i, in += 4, o += 3) {
    const std::uint32_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    if (((a | b | c | d) & 0x80) != 0)
      return refuse(text.substr(i * 4, 4), table);
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (rest != 0) {
    const std::uint32_t a = table[in[0]], b = table[in[1]], c = rest == 3 ? table[in[2]] : 0;
    if (((a | b | c) & 0x80) != 0)
      return refuse(text.substr(whole * 4), table);
    // The bits of the last character that fall after the last byte must be zero, or two
    // texts would decode to the same bytes.
    if ((rest == 2 && (b & 0x0F) != 0) || (rest == 3 && (c & 0x03) != 0))
      return fail(std::string(kLeftoverBits));
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    o[0] = static_cast<char>(v >> 16);
    if (rest == 3)
      o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace tellune
