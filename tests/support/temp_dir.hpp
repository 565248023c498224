#pragma once

// A private temporary folder for one test, removed with everything in it when dropped.

#include <filesystem>
#include <string_view>

namespace tellune::testing {

class TempDir {
 public:
  TempDir();
  // Inside `parent` (an existing folder) instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& parent);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // `path() / relative`.
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }
  // Writes `content` to `relative`, creating the folders above it.
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tellune::testing
