#include "src/local_work/granted_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;

// A temporary tree whose own path has no link in it, as a granted folder must.
class GrantedPathsTest : public ::testing::Test {
 protected:
  GrantedPathsTest() : root_(fs::canonical(tmp_.path()).string()) {
    tmp_.write("granted/a.txt", "inside");
    tmp_.write("granted/sub/b.txt", "deeper");
    tmp_.write("plain.txt", "a file");
    fs::create_directory_symlink(tmp_ / "granted", tmp_ / "link-to-granted");
  }

  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  testing::TempDir tmp_;
  std::string root_;
};

struct RootCase {
  std::string root;
  // The refusal's sentence, or the system's error when the sentence is empty; none: opens.
  std::optional<std::string> refusal;
  std::errc code = std::errc::permission_denied;
};

TEST_F(GrantedPathsTest, GrantedRootsOpenOnlyAlongRealFolders) {
  const RootCase cases[] = {
      {at("granted"), std::nullopt},
      {at("granted/"), std::nullopt},
      {at("granted/./sub"), std::nullopt},
      {"/", std::nullopt},
      {"granted", std::string(kAbsoluteFolderRequired)},
      {"", std::string(kAbsoluteFolderRequired)},
      {at("granted/../granted"), std::string(kOutsideApprovedFolder)},
      // The folder exists, but the path to it passes through a link: what a person saw granted
      // need not be what agents would reach.
      {at("link-to-granted"), std::string(kOutsideApprovedFolder)},
      {at("link-to-granted/sub"), std::string(kOutsideApprovedFolder)},
      {at("missing"), "", std::errc::no_such_file_or_directory},
      {at("plain.txt"), "", std::errc::not_a_directory},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.root);
    auto opened = open_granted_root(c.root);
    ASSERT_EQ(opened.has_value(), !c.refusal.has_value());
    if (!c.refusal)
      continue;
    EXPECT_EQ(opened.error().refusal, *c.refusal);
    EXPECT_EQ(opened.error().code, std::make_error_code(c.code));
  }
}

TEST_F(GrantedPathsTest, TheOpenedRootIsTheFolderItself) {
  auto opened = open_granted_root(at("granted/sub"));
  ASSERT_TRUE(opened);
  auto listed = opened->list(".");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "b.txt");
}

TEST_F(GrantedPathsTest, OnlyRegularFilesOpen) {
  auto folder = open_granted_root(at("granted"));
  ASSERT_TRUE(folder);
  ASSERT_EQ(::mkfifo((tmp_ / "granted/pipe").c_str(), 0600), 0);
  for (const char* relative : {".", "sub", "pipe"}) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(std::string(relative) + (write ? " for writing" : " for reading"));
      auto file = open_regular_file(*folder, relative, write);
      ASSERT_FALSE(file);
      // Opened for writing, a folder fails in the open itself; a pipe without a reader is
      // refused as any other file that is not a regular one.
      if (!write || std::string_view(relative) == "pipe") {
        EXPECT_EQ(file.error().refusal, kOnlyRegularFiles);
      }
    }
  }
  auto read = open_regular_file(*folder, "a.txt", false);
  EXPECT_TRUE(read);
  // Opening for writing creates a missing file and leaves an existing one whole.
  EXPECT_TRUE(open_regular_file(*folder, "new.txt", true));
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "granted/new.txt"));
  EXPECT_TRUE(open_regular_file(*folder, "a.txt", true));
  EXPECT_EQ(testing::read_file(tmp_ / "granted/a.txt"), "inside");
}

TEST(NormalizeRequestPathTest, WholeComputerTargetsMustStayUnderTheirRoot) {
  struct Case {
    std::string root;
    std::string path;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"/", "/a/../../b", "/b"},
      {"/", "/home/./person//notes.txt", "/home/person/notes.txt"},
      {"/work", "sub/../x", "/work/x"},
      {"/work", "/workshop/x",
       fail(ErrorKind::kDenied, "/workshop/x is outside the folder you allowed.")},
      {"/work", "../x", fail(ErrorKind::kDenied, "../x is outside the folder you allowed.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.path);
    EXPECT_EQ(normalize_request_path(c.root, c.path), c.expected);
  }
}

}  // namespace
}  // namespace tellune::local_work
