#include "base/media_type.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace tellune {
namespace {

using namespace std::string_view_literals;

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

// Checked in order, so a longer signature stands before a shorter one it starts with.
constexpr auto kSignatures = std::to_array<Signature>({
    // Images.
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "II*\0"sv, "image/tiff"},
    {0, "MM\0*"sv, "image/tiff"},
    {0, "BM"sv, "image/bmp"},
    {0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    {0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    {0, "\xFF\x0A"sv, "image/jxl"},
    {0, "\0\0\0\x0CJXL \r\n\x87\n"sv, "image/jxl"},
    // Documents and data.
    {0, "%PDF-"sv, "application/pdf"},
    {0, "{\\rtf"sv, "application/rtf"},
    {0, "%!PS"sv, "application/postscript"},
    {0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    // Archives and compressed data.
    {0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {0, "\x1F\x8B"sv, "application/gzip"},
    {0, "BZh"sv, "application/x-bzip2"},
    {0,
     "\xFD"
     "7zXZ\0"sv,
     "application/x-xz"},
    {0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    {0, "\x04\x22\x4D\x18"sv, "application/x-lz4"},
    {0, "LZIP"sv, "application/x-lzip"},
    {0, "MSCF"sv, "application/vnd.ms-cab-compressed"},
    {0, "!<arch>\n"sv, "application/x-unix-archive"},
    {0, "\xED\xAB\xEE\xDB"sv, "application/x-rpm"},
    {257, "ustar"sv, "application/x-tar"},
    // Executables and code.
    {0,
     "\x7F"
     "ELF"sv,
     "application/x-executable"},
    {0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
    {0, "\0asm"sv, "application/wasm"},
    {0, "dex\n"sv, "application/vnd.android.dex"},
    {0, "Cr24"sv, "application/x-google-chrome-extension"},
    {0, "\xCA\xFE\xBA\xBE"sv, "application/java-vm"},
    {0, "\xFE\xED\xFA\xCE"sv, "application/x-mach-binary"},
    {0, "\xFE\xED\xFA\xCF"sv, "application/x-mach-binary"},
    {0, "\xCE\xFA\xED\xFE"sv, "application/x-mach-binary"},
    {0, "\xCF\xFA\xED\xFE"sv, "application/x-mach-binary"},
    // Fonts.
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "\0\1\0\0\0"sv, "font/ttf"},
    {0, "OTTO"sv, "font/otf"},
    // Audio.
    {0, "ID3"sv, "audio/mpeg"},
    {0, "\xFF\xFB"sv, "audio/mpeg"},
    {0, "\xFF\xF3"sv, "audio/mpeg"},
    {0, "\xFF\xF2"sv, "audio/mpeg"},
    {0, "\xFF\xF1"sv, "audio/aac"},
    {0, "\xFF\xF9"sv, "audio/aac"},
    {0, "fLaC"sv, "audio/x-flac"},
    {0, "MThd"sv, "audio/midi"},
    {0, "#!AMR"sv, "audio/amr"},
    // Video.
    {0, "FLV"sv, "video/x-flv"},
    {0, "\0\0\1\xBA"sv, "video/mpeg"},
    {0, "\0\0\1\xB3"sv, "video/mpeg"},
    {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv, "video/x-ms-wmv"},
});

bool has_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

std::uint32_t little_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// RIFF and the ISO base media file format carry their kind in a second tag.
std::optional<std::string_view> tagged_container(std::string_view bytes) {
  if (has_at(bytes, 0, "RIFF")) {
    if (has_at(bytes, 8, "WEBP"))
      return "image/webp";
    if (has_at(bytes, 8, "WAVE"))
      return "audio/x-wav";
    if (has_at(bytes, 8, "AVI "))
      return "video/x-msvideo";
  }
  if (has_at(bytes, 0, "FORM") && (has_at(bytes, 8, "AIFF") || has_at(bytes, 8, "AIFC")))
    return "audio/x-aiff";
  if (has_at(bytes, 0, "OggS")) {
    if (has_at(bytes, 28, "OpusHead"))
      return "audio/opus";
    if (has_at(bytes, 28, "\x80theora"))
      return "video/ogg";
    return "audio/ogg";
  }
  if (has_at(bytes, 0, "\x1A\x45\xDF\xA3"))
    return bytes.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm"
                                                                      : "video/x-matroska";
  if (has_at(bytes, 4, "ftyp") && bytes.size() >= 12) {
    const std::string_view brand = bytes.substr(8, 4);
    if (brand == "avif" || brand == "avis")
      return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1")
      return "image/heif";
    if (brand == "qt  ")
      return "video/quicktime";
    if (brand == "M4A " || brand == "M4B ")
      return "audio/mp4";
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP")
      return "video/x-m4v";
    if (brand == "crx ")
      return "image/x-canon-cr3";
    return "video/mp4";
  }
  return std::nullopt;
}

// The types a "mimetype" entry may declare.
constexpr auto kDeclaredZipTypes = std::to_array<std::string_view>({
    "application/epub+zip",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.graphics",
});

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kOfficeFolders{{
    {"word/", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xl/", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt/", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// A ZIP archive names what it holds in its entries: OpenDocument and EPUB files begin with an
// uncompressed "mimetype" entry, Office Open XML files keep their parts in a folder of their
// own, Java archives begin with META-INF/.
std::string_view zip_type(std::string_view bytes) {
  constexpr std::string_view kLocalHeader = "PK\3\4";
  std::size_t at = 0;
  bool first = true;
  while (has_at(bytes, at, kLocalHeader) && bytes.size() >= at + 30) {
    const std::uint32_t flags = little_endian(bytes, at + 6, 2);
    const std::uint32_t compressed = little_endian(bytes, at + 18, 4);
    const std::uint32_t name_size = little_endian(bytes, at + 26, 2);
    const std::uint32_t extra_size = little_endian(bytes, at + 28, 2);
    if (bytes.size() < at + 30 + name_size)
      break;
    const std::string_view name = bytes.substr(at + 30, name_size);
    const std::size_t data = at + 30 + name_size + extra_size;
    if (first && name == "mimetype" && data <= bytes.size()) {
      const std::string_view declared = bytes.substr(data, compressed);
      for (const std::string_view type : kDeclaredZipTypes)
        if (declared == type)
          return type;
    }
    if (first && name.starts_with("META-INF/"))
      return "application/java-archive";
    for (const auto& [folder, type] : kOfficeFolders)
      if (name.starts_with(folder))
        return type;
    first = false;
    // An entry whose sizes follow its data gives no length here: look for the next header.
    const std::size_t next =
        (flags & 0x8) != 0 ? bytes.find(kLocalHeader, data) : data + std::size_t{compressed};
    if (next == std::string_view::npos || next <= at)
      break;
    at = next;
  }
  return "application/zip";
}

}  // namespace

std::string_view detect_media_type(std::string_view bytes) {
  if (has_at(bytes, 0, "PK\3\4"))
    return zip_type(bytes);
  if (has_at(bytes, 0, "PK\5\6") || has_at(bytes, 0, "PK\7\10"))
    return "application/zip";
  if (auto tagged = tagged_container(bytes))
    return *tagged;
  for (const Signature& signature : kSignatures)
    if (has_at(bytes, signature.offset, signature.magic))
      return signature.type;
  return kUnknownMediaType;
}

}  // namespace tellune
