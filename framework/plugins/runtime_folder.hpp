#pragma once

// A private folder of this run in the runtime folder, that a later run can tell from the
// folder of a run still going. The run that made it holds a lock on it for as long as it keeps
// it, and a lock goes with its process: a folder that nobody holds was left by a run that
// ended without removing it (a crash, a kill), and the next run removes it.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tellune::framework {

class RuntimeFolder {
 public:
  // Removes the folders named `prefix` and six more characters in `parent` that no run holds,
  // then makes and holds a new one of that form, with mode 0700.
  static Result<RuntimeFolder> make(const std::filesystem::path& parent, const std::string& prefix);

  RuntimeFolder(RuntimeFolder&& other) noexcept;
  RuntimeFolder& operator=(RuntimeFolder&&) = delete;
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;
  // Removes the folder and what it holds, ignoring failures, before letting the lock go.
  ~RuntimeFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  RuntimeFolder(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}

  std::filesystem::path path_;
  int lock_ = -1;
};

}  // namespace tellune::framework
