#include "src/local_work/folder_grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> denied(std::string message) {
  return fail(ErrorKind::kDenied, std::move(message));
}

TEST(FolderGrantsTest, ModesThisComputerSupports) {
  EXPECT_EQ(supported_mode_names(), (std::vector<std::string>{"read_only", "full_access"}));
  EXPECT_TRUE(check_mode_supported(Mode::kReadOnly));
  EXPECT_TRUE(check_mode_supported(Mode::kFullAccess));
  EXPECT_EQ(check_mode_supported(Mode::kWorkspaceWrite),
            fail("This computer cannot sandbox commands. Choose read only or full access."));
}

TEST(FolderGrantsTest, ExactGrantsDecideByTheirBytesAndTheirMode) {
  testing::WorkApp work;
  work.grant("/srv/work", Mode::kFullAccess);
  work.grant("/srv/notes", Mode::kReadOnly);
  const std::string less_notes =
      "You allowed less than that in /srv/notes. Running an agent needs full access.";
  struct Case {
    std::string root;
    Mode mode;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"/srv/work", Mode::kReadOnly, "/srv/work"},
      {"/srv/work", Mode::kWorkspaceWrite, "/srv/work"},
      {"/srv/work", Mode::kFullAccess, "/srv/work"},
      {"/srv/notes", Mode::kReadOnly, "/srv/notes"},
      {"/srv/notes", Mode::kWorkspaceWrite, denied(less_notes)},
      {"/srv/notes", Mode::kFullAccess, denied(less_notes)},
      // No normalisation of any kind: only the very text the person granted.
      {"/srv/work/", Mode::kReadOnly,
       denied("/srv/work/ is not a folder you allowed agents to work in.")},
      {"/SRV/work", Mode::kReadOnly,
       denied("/SRV/work is not a folder you allowed agents to work in.")},
      {"/srv//work", Mode::kReadOnly,
       denied("/srv//work is not a folder you allowed agents to work in.")},
      {"/srv/work/sub", Mode::kReadOnly,
       denied("/srv/work/sub is not a folder you allowed agents to work in.")},
      {"", Mode::kReadOnly, denied(" is not a folder you allowed agents to work in.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(find_folder_grant(work.app(), c.root, c.mode), c.expected);
  }
}

TEST(FolderGrantsTest, AgentFoldersMayLieInsideAGrant) {
  testing::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  tmp.write("full/sub/file.txt", "x");
  tmp.write("fullish/x", "x");
  tmp.write("read/sub/x", "x");
  testing::WorkApp work;
  work.grant(root + "/read", Mode::kReadOnly);
  work.grant(root + "/full", Mode::kFullAccess);
  struct Case {
    std::string path;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {root + "/full", root + "/full"},
      {root + "/full/sub", root + "/full/sub"},
      {root + "/full/./sub/../sub/", root + "/full/sub"},
      {root + "/full/sub/file.txt",
       denied(root + "/full/sub/file.txt is not a folder on this computer.")},
      {root + "/full/missing", denied(root + "/full/missing is not a folder on this computer.")},
      {root + "/read/sub", denied("You allowed less than that in " + root +
                                  "/read/sub. Running an agent needs full access.")},
      // A folder whose name only begins like a granted one is not inside it.
      {root + "/fullish", denied(root + "/fullish is not inside a folder you allowed agents to "
                                        "work in.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(find_grant_for_path(work.app(), c.path, Mode::kFullAccess), c.expected);
  }
}

}  // namespace
}  // namespace tellune::local_work
