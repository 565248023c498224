#include "platform/durable_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/support/slow_flush.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::SlowFlush;
using testing::TempDir;

constexpr std::chrono::seconds kPatience{60};

enum class Call { kOpen, kWrite, kFsync, kRename };

// The real calls, but every call of one kind fails with one error number, as a full disk or a
// failing disk would make it.
class FailingCalls final : public SystemCalls {
 public:
  FailingCalls(Call call, int error) : call_(call), error_(error) {}

  int open(const char* path, int flags, mode_t mode) const override {
    return fails(Call::kOpen) ? -1 : SystemCalls::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) const override {
    return fails(Call::kWrite) ? -1 : SystemCalls::write(fd, data, size);
  }
  int fsync(int fd) const override { return fails(Call::kFsync) ? -1 : SystemCalls::fsync(fd); }
  int rename(const char* from, const char* to) const override {
    return fails(Call::kRename) ? -1 : SystemCalls::rename(from, to);
  }

 private:
  bool fails(Call call) const {
    if (call != call_)
      return false;
    errno = error_;
    return true;
  }

  Call call_;
  int error_;
};

// Writes that take at most a few bytes at a time, or are interrupted before they take any.
class ShortWrites final : public SystemCalls {
 public:
  explicit ShortWrites(std::size_t most) : most_(most) {}

  ssize_t write(int fd, const void* data, std::size_t size) const override {
    if (most_ == 0)
      return 0;
    interrupted_ = !interrupted_;
    if (interrupted_) {
      errno = EINTR;
      return -1;
    }
    return SystemCalls::write(fd, data, std::min(size, most_));
  }

 private:
  std::size_t most_;
  // Every other call is interrupted, the first among them.
  mutable bool interrupted_ = false;
};

// A folder holding one file with its old bytes.
struct Folder {
  TempDir temp;
  fs::path file = temp.write("state.json", "old bytes");

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(temp.path()))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST(DurableFile, AFailingStepLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    Call call;
    int error;
  };
  const Case cases[] = {
      {"no room for the temporary", Call::kOpen, ENOSPC},
      {"a full disk mid-write", Call::kWrite, ENOSPC},
      {"a disk error on write", Call::kWrite, EIO},
      {"a flush that fails", Call::kFsync, EIO},
      {"a rename across file systems", Call::kRename, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Folder folder;
    const FailingCalls calls(c.call, c.error);
    const WriteResult<void> written =
        replace_file(folder.file, std::string(100'000, 'n'), {.system = calls});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, WriteFailure::Step::kFile);
    EXPECT_EQ(written.error().error, c.error);
    EXPECT_EQ(read_file(folder.file), "old bytes");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"state.json"});
  }
}

TEST(DurableFile, ShortAndInterruptedWritesStillWriteEverything) {
  const Folder folder;
  std::string bytes;
  for (int i = 0; i < 1000; ++i)
    bytes += std::to_string(i) + ",";
  const ShortWrites calls(7);
  ASSERT_TRUE(replace_file(folder.file, bytes, {.system = calls}));
  EXPECT_EQ(read_file(folder.file), bytes);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"state.json"});
}

TEST(DurableFile, AWriteThatTakesNothingFailsRatherThanLoops) {
  const Folder folder;
  const ShortWrites calls(0);
  const WriteResult<void> written = replace_file(folder.file, "new bytes", {.system = calls});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error, EIO);
  EXPECT_EQ(read_file(folder.file), "old bytes");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"state.json"});
}

TEST(DurableFile, WhileAFlushIsSlowReadersSeeTheOldBytesAndItsTemporaryIsLive) {
  const Folder folder;
  SlowFlush calls;
  std::future<void> flushing = calls.flushing();
  std::future<WriteResult<void>> writer = std::async(std::launch::async, [&] {
    return replace_file(folder.file, "new bytes", {.system = calls});
  });
  const bool began = flushing.wait_for(kPatience) == std::future_status::ready;
  EXPECT_TRUE(began);
  if (began) {
    EXPECT_EQ(read_file(folder.file), "old bytes");
    EXPECT_EQ(folder.names().size(), 2u);
    // Another writer's sweep tells the live temporary from a stale one and leaves it.
    EXPECT_TRUE(stale_temporaries(folder.file).empty());
    remove_stale_temporaries(folder.file);
    EXPECT_EQ(folder.names().size(), 2u);
  }
  calls.go_on();
  ASSERT_TRUE(writer.get());
  EXPECT_EQ(read_file(folder.file), "new bytes");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"state.json"});
}

// A file system that cannot rename without replacing: the damaged file is linked to its new
// name instead, and an earlier copy under that name still stays.
class NoRenameWithoutReplacing final : public SystemCalls {
 public:
  int rename_no_replace(const char*, const char*) const override {
    errno = EINVAL;
    return -1;
  }
};

TEST(DurableFile, SetAsideWithoutRenameNoReplaceKeepsAnEarlierCopy) {
  const Folder folder;
  folder.temp.write("state.json.invalid", "earlier copy");
  const NoRenameWithoutReplacing calls;
  const std::expected<fs::path, int> moved =
      set_aside(folder.file, folder.temp / "state.json.invalid", calls);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, folder.temp / "state.json.invalid.1");
  EXPECT_EQ(read_file(*moved), "old bytes");
  EXPECT_EQ(read_file(folder.temp / "state.json.invalid"), "earlier copy");
  EXPECT_FALSE(fs::exists(folder.file));
}

}  // namespace
}  // namespace tellune::platform
