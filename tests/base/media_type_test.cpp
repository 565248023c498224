#include "base/media_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tellune {
namespace {

using namespace std::string_literals;

std::string le(std::uint32_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i)
    out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

struct Entry {
  std::string name;
  std::string content;
};

// A ZIP archive of stored entries. With `sizes_after` every entry says its sizes follow its
// data, as streaming writers do.
std::string zip_of(const std::vector<Entry>& entries, bool sizes_after = false) {
  std::string out;
  for (const Entry& entry : entries) {
    const auto size = static_cast<std::uint32_t>(sizes_after ? 0 : entry.content.size());
    out += "PK\3\4"s + le(20, 2) + le(sizes_after ? 8 : 0, 2) + le(0, 2) + le(0, 4) + le(0, 4) +
           le(size, 4) + le(size, 4) + le(static_cast<std::uint32_t>(entry.name.size()), 2) +
           le(0, 2) + entry.name + entry.content;
    if (sizes_after)
      out += "PK\7\10"s + le(0, 4) + le(static_cast<std::uint32_t>(entry.content.size()), 4) +
             le(static_cast<std::uint32_t>(entry.content.size()), 4);
  }
  return out + "PK\5\6"s + std::string(18, '\0');
}

TEST(MediaType, SignaturesOfCommonFormats) {
  struct Case {
    std::string bytes;
    std::string_view type;
  };
  const std::string riff = "RIFF"s + le(100, 4);
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\1\0\1\0"s, "image/gif"},
      {riff + "WEBPVP8 ", "image/webp"},
      {"\0\0\0\x1C"
       "ftypavif"s,
       "image/avif"},
      {"\0\0\0\x18"
       "ftypheic"s,
       "image/heif"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"II*\0\x08\0\0\0"s, "image/tiff"},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3"s, "application/pdf"},
      {"{\\rtf1\\ansi"s, "application/rtf"},
      {"\x7F"
       "ELF\2\1\1"s,
       "application/x-executable"},
      {"MZ\x90\0\3\0"s, "application/vnd.microsoft.portable-executable"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {"7z\xBC\xAF\x27\x1C\0\4"s, "application/x-7z-compressed"},
      {"\xFD"
       "7zXZ\0\0"s,
       "application/x-xz"},
      {"Rar!\x1A\x07\1\0"s, "application/vnd.rar"},
      {std::string(257, '\0') + "ustar\0"
                                "00",
       "application/x-tar"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, "application/x-ole-storage"},
      {"wOF2\0\1\0\0"s, "font/woff2"},
      {"\0\1\0\0\0\x0F\0\x80"s, "font/ttf"},
      {"OTTO\0\x0B"s, "font/otf"},
      {"ID3\4\0\0"s, "audio/mpeg"},
      {"fLaC\0\0\0\x22"s, "audio/x-flac"},
      {riff + "WAVEfmt ", "audio/x-wav"},
      {"OggS\0\2"s + std::string(22, '\0') + "OpusHead", "audio/opus"},
      {"OggS\0\2"s + std::string(22, '\0') + "\1vorbis", "audio/ogg"},
      {"\0\0\0\x20"
       "ftypM4A "s,
       "audio/mp4"},
      {"\0\0\0\x20"
       "ftypisom"s,
       "video/mp4"},
      {"\0\0\0\x14"
       "ftypqt  "s,
       "video/quicktime"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\1\x42\x82\x84webm"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\1\x42\x82\x88matroska"s, "video/x-matroska"},
      {riff + "AVI LIST", "video/x-msvideo"},
      {"SQLite format 3\0"s, "application/vnd.sqlite3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detect_media_type(c.bytes), c.type) << c.type;
}

TEST(MediaType, ZipContainersAreToldByWhatTheyHold) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string_view type;
  };
  const Case cases[] = {
      {"plain archive", zip_of({{"notes.txt", "hello"}}), "application/zip"},
      {"empty archive", zip_of({}), "application/zip"},
      {"word document",
       zip_of({{"[Content_Types].xml", "<Types/>"},
               {"_rels/.rels", "<r/>"},
               {"word/document.xml", "<w/>"}}),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"spreadsheet written by a streaming writer",
       zip_of({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<x/>"}}, true),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"presentation", zip_of({{"[Content_Types].xml", "<T/>"}, {"ppt/presentation.xml", "<p/>"}}),
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"e-book", zip_of({{"mimetype", "application/epub+zip"}, {"META-INF/container.xml", "<c/>"}}),
       "application/epub+zip"},
      {"OpenDocument text",
       zip_of({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<o/>"}}),
       "application/vnd.oasis.opendocument.text"},
      {"Java archive", zip_of({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}}),
       "application/java-archive"},
      {"mimetype entry declaring something else", zip_of({{"mimetype", "text/plain"}}),
       "application/zip"},
      {"cut off inside its first header", zip_of({{"word/document.xml", "<w/>"}}).substr(0, 20),
       "application/zip"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detect_media_type(c.bytes), c.type) << c.what;
}

TEST(MediaType, WhatHasNoSignatureIsOctetStream) {
  for (const std::string& bytes :
       {""s, "a plain note\n"s, "<html><body>hi</body></html>"s, "{\"json\":true}"s, "\x89PN"s,
        "RIFF\0\0\0\0JUNK"s, "#!/bin/sh\necho hi\n"s}) {
    EXPECT_EQ(detect_media_type(bytes), kUnknownMediaType) << bytes;
  }
}

}  // namespace
}  // namespace tellune
