#pragma once

// The media type of a file told from its first bytes, by the published magic-number signatures
// of common formats (executables, images, audio, video, fonts, documents, archives). ZIP
// containers that are office documents or e-books are told by their own types. Text and
// anything else without a signature is "application/octet-stream": the content is never
// guessed from how it looks.

#include <string_view>

namespace tellune {

inline constexpr std::string_view kUnknownMediaType = "application/octet-stream";

std::string_view detect_media_type(std::string_view bytes);

}  // namespace tellune
