#include "src/local_work/path_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tellune::local_work {
namespace {

struct RelativeCase {
  PathStyle style;
  std::string root;
  std::string path;
  std::optional<std::string> relative;
};

TEST(PathRulesTest, RequestPathsBecomeRelativeToTheRootOrAreOutside) {
  const auto W = PathStyle::kWindows;
  const auto P = PathStyle::kPosix;
  const RelativeCase cases[] = {
      {W, R"(C:\Work)", R"(a\..\b)", "b"},
      {W, R"(C:\Work)", R"(..\x)", std::nullopt},
      {W, R"(C:\Work)", R"(C:\Work\a)", "a"},
      {W, R"(C:\Work)", R"(c:\Work\a)", "a"},
      {W, R"(C:\Work)", R"(C:\work\a)", std::nullopt},
      {W, R"(C:\Work)", R"(C:\Work)", "."},
      {W, R"(C:\Work)", R"(C:\Work\)", "."},
      {W, R"(C:\Work)", R"(C:\Other\a)", std::nullopt},
      {W, R"(C:\Work)", R"(C:\Workshop\a)", std::nullopt},
      {W, R"(C:\Work)", R"(\a)", std::nullopt},
      {W, R"(C:\Work)", "D:a", std::nullopt},
      {W, R"(C:\Work)", "", "."},
      {W, R"(C:\Work)", "a/b", R"(a\b)"},
      {W, R"(C:\Work)", R"(a\.\b\\c)", R"(a\b\c)"},
      {W, R"(C:\Work)", R"(\\server\share\a)", std::nullopt},
      {W, R"(\\server\share)", R"(\\server\share\a\b)", R"(a\b)"},
      {W, R"(\\server\share)", R"(\\Server\share\a)", std::nullopt},
      {W, R"(C:\Work)", R"(\\?\C:\Work\a)", std::nullopt},
      {W, R"(\\?\C:\Work)", R"(\\?\c:\Work\a)", "a"},
      {P, "/work", "a/../b", "b"},
      {P, "/work", "../x", std::nullopt},
      {P, "/work", "a/../../work/x", std::nullopt},
      {P, "/work", "/work/a", "a"},
      {P, "/work", "//work//a/", "a"},
      {P, "/work", "/work", "."},
      {P, "/work", "/Work/a", std::nullopt},
      {P, "/work", "/workshop/a", std::nullopt},
      {P, "/work", "/other/a", std::nullopt},
      {P, "/work", "", "."},
      {P, "/work", ".", "."},
      {P, "/work", "a/./b/", "a/b"},
      {P, "/work", "a\\b", "a\\b"},
      {P, "/", "/etc/passwd", "etc/passwd"},
      {P, "/", "..", std::nullopt},
  };
  for (const RelativeCase& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.path);
    EXPECT_EQ(relative_in_root(c.root, c.path, c.style), c.relative);
  }
}

struct NormalCase {
  PathStyle style;
  std::string root;
  std::string path;
  std::string normal;
  bool inside;
};

TEST(PathRulesTest, LexicalNormalFormsAndWhetherTheyStayInside) {
  const auto W = PathStyle::kWindows;
  const auto P = PathStyle::kPosix;
  const NormalCase cases[] = {
      {W, R"(C:\)", R"(C:\a\..\..\b)", R"(C:\b)", true},
      {W, R"(C:\Work)", R"(C:\Workshop\x)", R"(C:\Workshop\x)", false},
      {W, R"(C:\Work)", R"(..\notes.txt)", R"(C:\notes.txt)", false},
      {W, R"(C:\)", R"(C:\Work\..\notes.txt)", R"(C:\notes.txt)", true},
      {W, R"(C:\Work)", R"(\a)", R"(C:\a)", false},
      {W, R"(C:\Work)", R"(sub\.\x)", R"(C:\Work\sub\x)", true},
      {W, R"(\\server\share\)", R"(\\server\share\a\..\..\b)", R"(\\server\share\b)", true},
      {P, "/", "/a/../../b", "/b", true},
      {P, "/work", "../notes.txt", "/notes.txt", false},
      {P, "/work", "sub/./x/", "/work/sub/x", true},
      {P, "/work", "/workshop/x", "/workshop/x", false},
      {P, "/work", "/work/../work/y", "/work/y", true},
  };
  for (const NormalCase& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.path);
    const PathParts normal = normalize_lexically(c.root, c.path, c.style);
    EXPECT_EQ(path_text(normal, c.style), c.normal);
    EXPECT_EQ(starts_with(normal, split_path(c.root, c.style)), c.inside);
  }
}

struct VolumeCase {
  PathStyle style;
  std::string path;
  bool absolute;
  std::string volume;
  std::string name;
};

TEST(PathRulesTest, AbsolutePathsTheirVolumesAndLastNames) {
  const auto W = PathStyle::kWindows;
  const auto P = PathStyle::kPosix;
  const VolumeCase cases[] = {
      {W, R"(C:\Projects\site)", true, R"(C:\)", "site"},
      {W, R"(C:Projects)", false, "C:", "Projects"},
      {W, R"(\Projects)", false, R"(\)", "Projects"},
      {W, R"(Projects\site\)", false, "", "site"},
      {W, R"(\\server\share\docs)", true, R"(\\server\share\)", "docs"},
      {W, R"(\\?\C:\Work)", true, R"(\\?\C:\)", "Work"},
      {W, R"(\\?\UNC\server\share\x)", true, R"(\\?\UNC\server\share\)", "x"},
      {W, R"(\\.\COM1)", true, R"(\\.\COM1\)", ""},
      {W, R"(C:\)", true, R"(C:\)", ""},
      {W, R"(C:\Work\..)", true, R"(C:\)", ""},
      {P, "/home/person/site", true, "/", "site"},
      {P, "/home/person/site/.", true, "/", "site"},
      {P, "home/person", false, "", "person"},
      {P, "/", true, "/", ""},
      {P, "C:\\Work", false, "", "C:\\Work"},
  };
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.path);
    const PathParts parts = split_path(c.path, c.style);
    EXPECT_EQ(is_absolute(parts, c.style), c.absolute);
    EXPECT_EQ(volume_root(parts, c.style), c.volume);
    EXPECT_EQ(last_name(c.path, c.style), c.name);
  }
}

}  // namespace
}  // namespace tellune::local_work
