#pragma once

// Mounts that only one test program sees: a small tmpfs to fill up as a full disk, and a folder
// that can be read but not changed. The program enters a mount namespace of its own before any
// thread starts (from the initializer of a variable at namespace scope), so that every thread it
// starts later, and every child, sees the same mounts while the rest of the machine sees none of
// them. Needs root, as the tests run here; where the system refuses, tests skip with the reason.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tellune::testing {

// Enters the namespace, its mounts kept from the machine's; none, or why it could not.
std::optional<std::string> enter_private_mounts();

// A tmpfs of `bytes` mounted on `folder` (made when missing) while it lives.
class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path folder, std::size_t bytes = 1 << 20);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Takes every free byte with the file `kFiller`, so that the next write of anything fails as
  // on a full disk (ENOSPC); `make_room` removes it again.
  void fill() const;
  void make_room() const;

  static constexpr std::string_view kFiller = ".filler";

 private:
  std::filesystem::path folder_;
};

// `folder` mounted over itself read-only while it lives.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace tellune::testing
