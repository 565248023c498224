#include "platform/scoped_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/support/temp_dir.hpp"

namespace tellune::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

constexpr std::string_view kSecret = "outside secret";

// A granted folder `root` beside a folder `outside` that no operation may reach, with links of
// every kind inside `root`.
struct Layout {
  TempDir temp;
  fs::path root = temp / "root";
  fs::path outside = temp / "outside";

  Layout() {
    temp.write("root/inside.txt", "inside");
    temp.write("root/sub/file.txt", "sub file");
    temp.write("outside/dir/secret", kSecret);
    fs::create_directory_symlink(outside, root / "abs_out");
    fs::create_directory_symlink("../outside", root / "rel_out");
    fs::create_directory_symlink("../../outside", root / "sub/deep_out");
    fs::create_directory_symlink("../root", root / "reenter");
    fs::create_directory_symlink("/proc/self/root", root / "proc_link");
    fs::create_symlink(outside / "dir/planted", root / "dangling_abs");
    fs::create_symlink("../outside/dir/planted", root / "dangling_rel");
    fs::create_symlink("loop_b", root / "loop_a");
    fs::create_symlink("loop_a", root / "loop_b");
    fs::create_symlink("inside.txt", root / "link_in");
    fs::create_directory_symlink("sub", root / "sub_link");
  }

  ScopedDir open() const { return ScopedDir::open_folder(root).value(); }

  // Everything below `outside`: names, link targets and file contents.
  std::string outside_state() const {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
      const std::string name = fs::relative(entry.path(), outside).string();
      if (entry.is_symlink())
        state[name] = "-> " + fs::read_symlink(entry.path()).string();
      else if (entry.is_regular_file())
        state[name] = read_file(entry.path());
      else
        state[name] = "dir";
    }
    std::string text;
    for (const auto& [name, value] : state)
      text += name + "=" + value + "\n";
    return text;
  }
};

enum class Control {
  kReadsOutside,    // a plain open of the same path reads the file outside
  kCreatesOutside,  // a plain create of the same path makes a file outside
  kNoEscape,        // fails plainly too (a loop); shows no hang and no crash
};

struct EscapeCase {
  const char* name;
  // The operand, beneath the folder; `{outside}` stands for the absolute path of `outside`.
  std::string path;
  Control control;
  std::errc error;
};

std::string expand(std::string path, const Layout& layout) {
  const std::string marker = "{outside}";
  if (const std::size_t at = path.find(marker); at != std::string::npos)
    path.replace(at, marker.size(), layout.outside.string());
  return path;
}

const EscapeCase kDirEscapes[] = {
    {"dotdot", "../outside/dir/secret", Control::kReadsOutside, std::errc::permission_denied},
    {"dotdot_via_sub", "sub/../../outside/dir/secret", Control::kReadsOutside,
     std::errc::permission_denied},
    {"absolute", "{outside}/dir/secret", Control::kReadsOutside, std::errc::permission_denied},
    {"absolute_link", "abs_out/dir/secret", Control::kReadsOutside, std::errc::permission_denied},
    {"relative_link", "rel_out/dir/secret", Control::kReadsOutside, std::errc::permission_denied},
    {"deep_relative_link", "sub/deep_out/dir/secret", Control::kReadsOutside,
     std::errc::permission_denied},
    {"leave_and_reenter", "reenter/../outside/dir/secret", Control::kReadsOutside,
     std::errc::permission_denied},
    {"proc_magic_link", "proc_link{outside}/dir/secret", Control::kReadsOutside,
     std::errc::permission_denied},
    {"dangling_absolute", "dangling_abs", Control::kCreatesOutside, std::errc::permission_denied},
    {"dangling_relative", "dangling_rel", Control::kCreatesOutside, std::errc::permission_denied},
    {"loop", "loop_a/x", Control::kNoEscape, std::errc::too_many_symbolic_link_levels},
};

struct Operation {
  const char* name;
  // Whether the operation resolves the final component too; those that act on a final link
  // itself (remove it, rename it) may succeed on a dangling link, but only inside.
  bool resolves_final;
  std::function<FsResult<void>(const ScopedDir&, const fs::path&)> run;
};

template <typename T>
FsResult<void> drop_value(FsResult<T> result) {
  if (!result)
    return std::unexpected(result.error());
  return {};
}

const Operation kOperations[] = {
    {"open read", true,
     [](const ScopedDir& d, const fs::path& p) { return drop_value(d.open(p, {})); }},
    {"open write", true,
     [](const ScopedDir& d, const fs::path& p) {
       return drop_value(d.open(p, {.read = false, .write = true}));
     }},
    {"open create", true,
     [](const ScopedDir& d, const fs::path& p) {
       return drop_value(d.open(p, {.read = false, .write = true, .create = true}));
     }},
    {"stat", true,
     [](const ScopedDir& d, const fs::path& p) {
       return drop_value(d.stat(p, Follow::kFinalLink));
     }},
    {"list", true, [](const ScopedDir& d, const fs::path& p) { return drop_value(d.list(p)); }},
    {"open dir", true,
     [](const ScopedDir& d, const fs::path& p) {
       return drop_value(d.open_dir(p, Follow::kFinalLink));
     }},
    {"create dirs", true, [](const ScopedDir& d, const fs::path& p) { return d.create_dirs(p); }},
    {"create dirs below", true,
     [](const ScopedDir& d, const fs::path& p) { return d.create_dirs(p / "made"); }},
    {"canonicalize", true,
     [](const ScopedDir& d, const fs::path& p) { return drop_value(d.canonicalize(p)); }},
    {"remove file", false, [](const ScopedDir& d, const fs::path& p) { return d.remove_file(p); }},
    {"remove tree", false, [](const ScopedDir& d, const fs::path& p) { return d.remove_tree(p); }},
    {"rename from", false,
     [](const ScopedDir& d, const fs::path& p) { return d.rename(p, "moved"); }},
    {"rename to", false,
     [](const ScopedDir& d, const fs::path& p) { return d.rename("inside.txt", p); }},
};

TEST(ScopedDirEscapes, WouldEscapeWithoutConfinement) {
  for (const EscapeCase& c : kDirEscapes) {
    SCOPED_TRACE(c.name);
    Layout layout;
    const fs::path plain = layout.root / expand(c.path, layout);
    switch (c.control) {
      case Control::kReadsOutside:
        EXPECT_EQ(read_file(plain), kSecret);
        break;
      case Control::kCreatesOutside: {
        UniqueFd fd(::open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        EXPECT_TRUE(fs::exists(layout.outside / "dir/planted"));
        break;
      }
      case Control::kNoEscape:
        EXPECT_TRUE(read_file(plain).empty());
        break;
    }
  }
}

TEST(ScopedDirEscapes, EveryOperationStaysInside) {
  for (const EscapeCase& c : kDirEscapes) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(std::string(c.name) + ": " + op.name);
      Layout layout;
      const std::string before = layout.outside_state();
      const ScopedDir dir = layout.open();
      const FsResult<void> result = op.run(dir, expand(c.path, layout));
      if (op.resolves_final || c.control != Control::kCreatesOutside) {
        EXPECT_FALSE(result);
        if (!result) {
          EXPECT_EQ(result.error(), c.error) << result.error().message();
        }
      }
      EXPECT_EQ(layout.outside_state(), before);
    }
  }
}

// Everything below `root`, as `Layout::outside_state` describes `outside`.
std::string tree_state(const fs::path& root) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    text += entry.path().lexically_relative(root).string();
    if (!entry.is_symlink() && entry.is_regular_file())
      text += "=" + read_file(entry.path());
    text += "\n";
  }
  return text;
}

TEST(ScopedDirEscapes, APathHoldingNulIsRefusedByEveryOperation) {
  // Cut at the NUL, each of these names something that exists: "sub", "inside.txt", "a".
  using namespace std::string_literals;
  const std::string paths[] = {"sub\0zzz"s, "inside.txt\0.bak"s, "sub/file.txt\0x"s, "a\0/b"s,
                               "\0"s};
  for (const std::string& path : paths) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(std::string(op.name) + ": " + std::to_string(path.size()) + " bytes");
      Layout layout;
      const std::string before = tree_state(layout.root);
      const FsResult<void> result = op.run(layout.open(), fs::path(path));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), std::errc::invalid_argument) << result.error().message();
      EXPECT_EQ(tree_state(layout.root), before);
    }
  }
}

TEST(ScopedDirEscapes, MagicLinksAreNeverFollowed) {
  // A handle on a folder of /proc, where the entries themselves are magic links.
  const ScopedDir proc = ScopedDir::open_folder("/proc/self").value();
  ASSERT_TRUE(fs::is_directory("/proc/self/root/etc"));
  // Refused as a way out of the folder is, with the same answer.
  EXPECT_EQ(proc.stat("root/etc", Follow::kFinalLink).error(), std::errc::permission_denied);
  EXPECT_EQ(proc.open("cwd", {.directory = true}).error(), std::errc::permission_denied);
  EXPECT_EQ(proc.canonicalize("root").error(), std::errc::permission_denied);
}

TEST(ScopedDirEscapes, FolderSwappedForALinkBetweenTwoCalls) {
  Layout layout;
  const ScopedDir root = layout.open();
  const ScopedDir sub = root.open_dir("sub", Follow::kNoFinalLink).value();
  fs::rename(layout.root / "sub", layout.root / "sub_old");
  fs::create_directory_symlink(layout.outside, layout.root / "sub");
  // The plain path now leads outside; the handle taken earlier still names the old folder.
  EXPECT_EQ(read_file(layout.root / "sub/dir/secret"), kSecret);
  EXPECT_EQ(root.stat("sub/dir/secret", Follow::kFinalLink).error(), std::errc::permission_denied);
  auto entries = sub.list(".");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);  // file.txt and deep_out
  EXPECT_FALSE(sub.open("dir/secret", {}));
  // Removing the swapped name removes the link, not the folder it points to.
  EXPECT_TRUE(root.remove_tree("sub"));
  EXPECT_EQ(read_file(layout.outside / "dir/secret"), kSecret);
}

TEST(ScopedDir, OpenReadWriteAndCreateInside) {
  Layout layout;
  const ScopedDir dir = layout.open();
  auto made = dir.open("sub/new.txt", {.read = false, .write = true, .create = true});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(::write(made->get(), "new", 3), 3);
  EXPECT_EQ(read_file(layout.root / "sub/new.txt"), "new");

  auto through_link = dir.open("link_in", {});
  ASSERT_TRUE(through_link);
  char buffer[16] = {};
  EXPECT_EQ(::read(through_link->get(), buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string_view(buffer), "inside");

  // A dangling link that stays inside is followed by a create, which makes its target.
  fs::create_symlink("sub/target.txt", layout.root / "dangling_in");
  EXPECT_TRUE(dir.open("dangling_in", {.read = false, .write = true, .create = true}));
  EXPECT_TRUE(fs::is_regular_file(layout.root / "sub/target.txt"));

  EXPECT_EQ(dir.open("link_in", {.no_follow = true}).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(dir.open("missing", {}).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(dir.open("sub", {.read = false, .write = true}).error(), std::errc::is_a_directory);
  EXPECT_EQ(dir.open("inside.txt", {.directory = true}).error(), std::errc::not_a_directory);
}

TEST(ScopedDir, OpeningANamedPipeDoesNotBlock) {
  Layout layout;
  ASSERT_EQ(::mkfifo((layout.root / "pipe").c_str(), 0600), 0);
  auto fd = layout.open().open("pipe", {});
  ASSERT_TRUE(fd);
  auto info = layout.open().stat("pipe", Follow::kFinalLink);
  EXPECT_EQ(info->type, FileType::kOther);
}

TEST(ScopedDir, StatFollowsTheFinalLinkOnlyWhenAsked) {
  Layout layout;
  const ScopedDir dir = layout.open();
  EXPECT_EQ(dir.stat("link_in", Follow::kFinalLink)->type, FileType::kFile);
  EXPECT_EQ(dir.stat("link_in", Follow::kFinalLink)->size, 6u);
  EXPECT_EQ(dir.stat("link_in", Follow::kNoFinalLink)->type, FileType::kSymlink);
  EXPECT_EQ(dir.stat("sub_link", Follow::kFinalLink)->type, FileType::kDirectory);
  EXPECT_EQ(dir.stat(".", Follow::kFinalLink)->type, FileType::kDirectory);
  // A link out of the folder can be looked at itself, never followed.
  EXPECT_EQ(dir.stat("abs_out", Follow::kNoFinalLink)->type, FileType::kSymlink);
  EXPECT_EQ(dir.stat("abs_out", Follow::kFinalLink).error(), std::errc::permission_denied);
}

TEST(ScopedDir, ListReportsLinksAsLinks) {
  Layout layout;
  auto entries = layout.open().list("sub");
  ASSERT_TRUE(entries);
  std::map<std::string, DirEntry> by_name;
  for (const DirEntry& entry : *entries)
    by_name[entry.name] = entry;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["file.txt"].type, FileType::kFile);
  EXPECT_EQ(by_name["file.txt"].size, 8u);
  EXPECT_EQ(by_name["deep_out"].type, FileType::kSymlink);
  EXPECT_EQ(by_name["deep_out"].size, std::string_view("../../outside").size());
  EXPECT_EQ(layout.open().list("inside.txt").error(), std::errc::not_a_directory);
}

TEST(ScopedDir, CreateDirsMakesParentsAndAcceptsExisting) {
  Layout layout;
  const ScopedDir dir = layout.open();
  EXPECT_TRUE(dir.create_dirs("a/b/c"));
  EXPECT_TRUE(fs::is_directory(layout.root / "a/b/c"));
  EXPECT_TRUE(dir.create_dirs("a/b/c"));
  EXPECT_TRUE(dir.create_dirs("sub_link/x/"));
  EXPECT_TRUE(fs::is_directory(layout.root / "sub/x"));
  EXPECT_EQ(dir.create_dirs("inside.txt/x").error(), std::errc::not_a_directory);
}

TEST(ScopedDir, RemoveTreeRemovesLinksNotTheirTargets) {
  Layout layout;
  const ScopedDir dir = layout.open();
  layout.temp.write("root/tree/a/b/file", "x");
  fs::create_directory_symlink(layout.outside, layout.root / "tree/a/out");
  fs::create_symlink(layout.root / "inside.txt", layout.root / "tree/to_inside");
  ASSERT_TRUE(dir.remove_tree("tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.root / "tree")));
  EXPECT_EQ(read_file(layout.outside / "dir/secret"), kSecret);
  EXPECT_EQ(read_file(layout.root / "inside.txt"), "inside");
  // A link named as the tree is removed itself.
  ASSERT_TRUE(dir.remove_tree("sub_link"));
  EXPECT_TRUE(fs::is_directory(layout.root / "sub"));
  EXPECT_EQ(dir.remove_tree("missing").error(), std::errc::no_such_file_or_directory);
}

TEST(ScopedDir, RemoveFileAndRename) {
  Layout layout;
  const ScopedDir dir = layout.open();
  ASSERT_TRUE(dir.remove_file("link_in"));
  EXPECT_TRUE(fs::exists(layout.root / "inside.txt"));
  EXPECT_EQ(dir.remove_file("sub").error(), std::errc::is_a_directory);
  ASSERT_TRUE(dir.rename("inside.txt", "sub/renamed.txt"));
  EXPECT_EQ(read_file(layout.root / "sub/renamed.txt"), "inside");
  EXPECT_EQ(dir.rename("sub/renamed.txt", ".").error(), std::errc::invalid_argument);
}

TEST(ScopedDir, CanonicalizeResolvesInsideTheFolder) {
  Layout layout;
  const ScopedDir dir = layout.open();
  const std::pair<const char*, const char*> cases[] = {
      {".", "."},
      {"sub/../inside.txt", "inside.txt"},
      {"link_in", "inside.txt"},
      {"sub_link/file.txt", "sub/file.txt"},
      {"sub/..", "."},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(dir.canonicalize(path).value(), want) << path;
  EXPECT_EQ(dir.canonicalize("missing").error(), std::errc::no_such_file_or_directory);
}

TEST(ScopedDir, TheFileSystemRootIsAFolderLikeAnyOther) {
  const ScopedDir root = ScopedDir::open_folder("/").value();
  EXPECT_EQ(root.stat("etc", Follow::kNoFinalLink)->type, FileType::kDirectory);
  EXPECT_EQ(root.canonicalize("etc/../etc").value(), "etc");
  EXPECT_EQ(ScopedDir::open_folder("/etc/hostname").error(), std::errc::not_a_directory);
}

// Nothing lies outside the root: every link of the layout, absolute or relative, reads what a
// plain open reads, while magic links and absolute operands stay refused.
TEST(ScopedDir, FromTheFileSystemRootAbsoluteLinksAreFollowed) {
  Layout layout;
  const ScopedDir root = ScopedDir::open_folder("/").value();
  const fs::path root_relative = layout.root.relative_path();
  for (const char* path : {"abs_out/dir/secret", "rel_out/dir/secret", "sub/deep_out/dir/secret"}) {
    auto fd = root.open(root_relative / path, {});
    ASSERT_TRUE(fd) << path << ": " << fd.error().message();
    char buffer[32] = {};
    EXPECT_EQ(::read(fd->get(), buffer, sizeof buffer), static_cast<ssize_t>(kSecret.size()));
    EXPECT_EQ(std::string_view(buffer), kSecret) << path;
  }
  EXPECT_EQ(root.canonicalize(root_relative / "abs_out/dir").value(),
            layout.outside.relative_path() / "dir");
  EXPECT_TRUE(root.create_dirs(root_relative / "abs_out/made"));
  EXPECT_TRUE(fs::is_directory(layout.outside / "made"));

  // A magic link is refused as a link out of the folder is, not taken for a loop.
  EXPECT_EQ(
      root.open(root_relative / "proc_link" / layout.outside.relative_path() / "dir/secret", {})
          .error(),
      std::errc::permission_denied);
  EXPECT_EQ(root.open("proc/self/root/etc/hostname", {}).error(), std::errc::permission_denied);
  const platform::UniqueFd held(::open("/etc/hostname", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  EXPECT_EQ(
      root.open("proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held.get()), {})
          .error(),
      std::errc::permission_denied);
  EXPECT_EQ(root.stat("proc/self/root", Follow::kFinalLink).error(), std::errc::permission_denied);
  // A loop stays a loop, and a final link not to be followed is still one of its own.
  EXPECT_EQ(root.open(root_relative / "loop_a/x", {}).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(root.open(root_relative / "link_in", {.no_follow = true}).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(root.open(layout.outside / "dir/secret", {}).error(), std::errc::permission_denied);
  // A folder below the root is confined as ever.
  const ScopedDir below = ScopedDir::open_folder(layout.root).value();
  EXPECT_EQ(below.open("abs_out/dir/secret", {}).error(), std::errc::permission_denied);
}

}  // namespace
}  // namespace tellune::platform
