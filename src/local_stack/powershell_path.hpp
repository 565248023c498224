#pragma once

// A file-system path as a PowerShell single-quoted string literal, for the installer's
// signature check ("-LiteralPath " followed by it).

#include <filesystem>
#include <string>

namespace tellune::shell {

// The path's text between single quotes, each single quote doubled; bytes of the path that are
// not UTF-8 become U+FFFD.
std::string powershell_path_literal(const std::filesystem::path& path);

}  // namespace tellune::shell
