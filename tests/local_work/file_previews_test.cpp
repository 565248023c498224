// The console's previews of a granted folder on real trees: which root is accepted, what the
// listing holds and skips, its limits and order, and the bounded file read.

#include "src/local_work/file_previews.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/base64.hpp"
#include "platform/scoped_dir.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
using Mode = settings::Grant::Mode;

// A modification time `seconds` after 1970.
void set_time(const fs::path& path, std::int64_t seconds) {
  const auto system = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(system));
}

class FilePreviewsTest : public ::testing::Test {
 protected:
  FilePreviewsTest() : root_(fs::canonical(tmp_.path()) / "granted") {
    fs::create_directories(root_);
    work_.grant(root_.string(), Mode::kReadOnly);
  }

  Result<std::vector<PreviewEntry>> files(const std::string& root) {
    return async::run(work_.runtime(), local_files(work_.app(), root));
  }
  Result<std::string> file(const std::string& path) {
    return async::run(work_.runtime(), local_file(work_.app(), root_.string(), path));
  }

  testing::TempDir tmp_;
  fs::path root_;
  testing::WorkApp work_;
};

TEST_F(FilePreviewsTest, OnlyTheRootExactlyAsGrantedIsPreviewed) {
  for (const std::string& root :
       {root_.string() + "/", root_.string() + "/.", (root_.parent_path() / "GRANTED").string(),
        root_.parent_path().string()}) {
    const auto listed = files(root);
    ASSERT_FALSE(listed) << root;
    EXPECT_EQ(listed.error().message, root + " is not a folder you allowed agents to work in.");
    const auto read = async::run(work_.runtime(), local_file(work_.app(), root, "a"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, listed.error().message);
  }
  const auto empty = files(root_.string());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

TEST_F(FilePreviewsTest, TheListingSkipsLinksAndBuildFoldersAndPutsTheNewestFirst) {
  tmp_.write("outside/secret.txt", "no");
  tmp_.write("granted/src/main.rs", "fn main() {}");
  tmp_.write("granted/src/deep/node_modules/pkg/index.js", "x");
  tmp_.write("granted/node_modules/pkg/index.js", "x");
  tmp_.write("granted/.git/HEAD", "ref");
  tmp_.write("granted/target", "a file named like a build folder");
  fs::create_directory_symlink(tmp_.path() / "outside", root_ / "linked");
  fs::create_symlink(tmp_.path() / "outside/secret.txt", root_ / "linked.txt");
  tmp_.write("granted/ancient.txt", "old");
  set_time(root_ / "src/main.rs", 2'000'000'000);
  set_time(root_ / "target", 1'900'000'000);
  set_time(root_ / "src/deep", 1'800'000'000);
  set_time(root_ / "src", 1'700'000'000);
  set_time(root_ / "ancient.txt", -86'400);

  const auto listed = files(root_.string());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(tellune::json::to_value(*listed), boost::json::parse(R"([
      {"path":"src/main.rs","size":12,"is_dir":false,"modified":2000000000},
      {"path":"target","size":32,"is_dir":false,"modified":1900000000},
      {"path":"src/deep","size":null,"is_dir":true,"modified":1800000000},
      {"path":"src","size":null,"is_dir":true,"modified":1700000000},
      {"path":"ancient.txt","size":3,"is_dir":false,"modified":null}])"));
}

TEST_F(FilePreviewsTest, AHugeFolderAnswersTheNewestOfTheFirstEntriesTheWalkMet) {
  for (int i = 0; i < 3000; ++i) {
    const fs::path path = tmp_.write("granted/f" + std::to_string(i), "");
    set_time(path, 1'000'000 + i * 7 % 3000);
  }
  // The walk meets the entries in the order the system lists them.
  auto dir = platform::ScopedDir::open_folder(root_);
  ASSERT_TRUE(dir);
  auto entries = dir->list(".");
  ASSERT_TRUE(entries);
  entries->resize(kPreviewWalkLimit);
  std::ranges::stable_sort(*entries, std::ranges::greater{}, &platform::DirEntry::modified);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kPreviewReplyLimit; ++i)
    expected.push_back((*entries)[i].name);

  const auto listed = files(root_.string());
  ASSERT_TRUE(listed);
  std::vector<std::string> paths;
  for (const PreviewEntry& entry : *listed)
    paths.push_back(entry.path);
  EXPECT_EQ(paths, expected);
}

TEST_F(FilePreviewsTest, TheWalkStopsAtItsLimitAlsoInsideSubfolders) {
  for (int folder = 0; folder < 3; ++folder) {
    for (int i = 0; i < 800; ++i)
      tmp_.write("granted/d" + std::to_string(folder) + "/f" + std::to_string(i), "");
  }
  const auto listed = files(root_.string());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), kPreviewReplyLimit);
  std::set<std::string> unique;
  for (const PreviewEntry& entry : *listed)
    unique.insert(entry.path);
  EXPECT_EQ(unique.size(), kPreviewReplyLimit);
}

TEST_F(FilePreviewsTest, AFileComesBackByteForByteWithinTheLimit) {
  const std::string binary("\x00\xff\x89PNG\r\n\x1a\n", 9);
  tmp_.write("granted/pic.png", binary);
  tmp_.write("granted/empty", "");
  tmp_.write("granted/sub/exact.bin", std::string(kPreviewFileLimit, 'a'));
  tmp_.write("granted/over.bin", std::string(kPreviewFileLimit + 1, 'a'));
  tmp_.write("outside.txt", "no");

  EXPECT_EQ(file("pic.png"), base64_encode(binary, kBase64Standard));
  EXPECT_EQ(file((root_ / "pic.png").string()), base64_encode(binary, kBase64Standard));
  EXPECT_EQ(file("empty"), "");
  const auto exact = file("sub/exact.bin");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), (kPreviewFileLimit + 2) / 3 * 4);

  const struct {
    std::string path;
    std::string error;
  } refusals[] = {
      {"over.bin", "This file exceeds the 10 MiB local preview limit."},
      {"../outside.txt", "The path is outside the approved folder."},
      {"sub", "Only regular files can be opened."},
      {"missing", "No such file or directory"},
  };
  for (const auto& refusal : refusals) {
    const auto read = file(refusal.path);
    ASSERT_FALSE(read) << refusal.path;
    EXPECT_EQ(read.error().message, refusal.error) << refusal.path;
  }
}

}  // namespace
}  // namespace tellune::local_work
