#pragma once

// Counts the reads of one file as they end (every close of a descriptor opened on it without
// writing), so that a test can tell when a program it drives has read the file, without
// looking at the program's own state. Reads that end one right after another before count()
// takes them may count once: the kernel merges a repeated event with the one still unread.

#include <filesystem>

namespace tellune::testing {

class FileReads {
 public:
  explicit FileReads(const std::filesystem::path& file);
  ~FileReads();
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  // The reads that have ended so far.
  int count();

 private:
  int fd_ = -1;
  int count_ = 0;
};

}  // namespace tellune::testing
