// File calls through the real device-link dispatch: the order of checks, the person's folder
// grants in a real settings file, and the operations on a real folder tree.

#include "src/local_work/file_operations.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "src/local_work/request_policy.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::frame_error;
using testing::frame_outcome;

constexpr std::string_view kAllOperations[] = {"fs.read",     "fs.stat",  "fs.list",  "fs.exists",
                                               "fs.realpath", "fs.write", "fs.mkdir", "fs.remove"};

std::string not_allowed(std::string_view path) {
  return frame_error("Not allowed: " + std::string(path), "denied");
}

// A granted folder "granted" beside a folder "outside" that agents must never reach.
class FileOperationsTest : public ::testing::Test {
 protected:
  FileOperationsTest() : base_(fs::canonical(tmp_.path())) {
    granted_ = (base_ / "granted").string();
    outside_ = (base_ / "outside").string();
    fs::create_directories(granted_);
    tmp_.write("outside/secret.txt", "secret");
    tmp_.write("outside/dir/inner.txt", "inner");
    work_.grant(granted_, Mode::kFullAccess);
  }

  json::object args(std::string_view path, std::string_view mode = "full_access") const {
    return json::object{{"root", granted_},
                        {"mode", mode},
                        {"work_context", {{"kind", "interactive"}}},
                        {"path", path}};
  }

  std::string call(std::string_view op, json::object call_args) {
    return frame_outcome(work_.call(std::string(op), std::move(call_args)));
  }
  std::string call(std::string_view op, std::string_view path) { return call(op, args(path)); }

  std::string write_args_call(std::string_view path, std::string_view bytes,
                              std::string_view mode = "full_access") {
    json::object a = args(path, mode);
    a["data"] = base64_encode(bytes, kBase64Standard);
    return call("fs.write", std::move(a));
  }

  fs::path in_granted(const std::string& relative) const { return fs::path(granted_) / relative; }

  // Every entry under `outside`, links not followed, with the content of each file.
  std::map<std::string, std::string> outside_tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(outside_)) {
      const std::string name = fs::relative(entry.path(), outside_).string();
      tree[name] = entry.is_regular_file() ? testing::read_file(entry.path()) : "<folder>";
    }
    return tree;
  }

  testing::TempDir tmp_;
  fs::path base_;
  std::string granted_;
  std::string outside_;
  testing::WorkApp work_;
};

TEST_F(FileOperationsTest, ReadsDeliverUpToTenMebibytes) {
  const std::string exact(kReadLimit, 'x');
  tmp_.write("granted/exact.bin", exact);
  tmp_.write("granted/over.bin", exact + "y");
  tmp_.write("granted/empty.bin", "");
  const json::object frame = work_.call("fs.read", args("exact.bin"));
  ASSERT_TRUE(frame.at("ok").as_bool()) << frame_outcome(frame);
  const auto decoded = base64_decode(frame.at("value").at("data").as_string(), kBase64Standard);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, exact);
  EXPECT_EQ(call("fs.read", "over.bin"),
            frame_error("This file exceeds the 10 MiB local read limit.", "too_large"));
  EXPECT_EQ(call("fs.read", "empty.bin"), R"({"data":""})");
}

TEST_F(FileOperationsTest, EdgeCasesOfEachOperation) {
  tmp_.write("granted/a.txt", "hello");
  tmp_.write("granted/sub/b.txt", "0123456789");
  fs::create_directory_symlink("sub", in_granted("sub-link"));
  const std::string sub = granted_ + "/sub";
  struct Case {
    std::string op;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"fs.read", "a.txt", R"({"data":"aGVsbG8="})"},
      {"fs.read", granted_ + "/a.txt", R"({"data":"aGVsbG8="})"},
      {"fs.read", "sub/../a.txt", R"({"data":"aGVsbG8="})"},
      {"fs.read", ".", frame_error(". is a folder", "is_dir")},
      {"fs.read", "sub", frame_error("sub is a folder", "is_dir")},
      {"fs.read", "sub-link", frame_error("sub-link is a folder", "is_dir")},
      {"fs.read", "missing.txt", frame_error("No such file: missing.txt", "not_found")},
      {"fs.read", "a.txt/x", frame_error("a.txt/x: Not a directory", "io")},
      {"fs.stat", ".",
       R"({"is_dir":true,"name":"granted","path":")" + granted_ + R"(","size":null})"},
      {"fs.stat", "",
       R"({"is_dir":true,"name":"granted","path":")" + granted_ + R"(","size":null})"},
      {"fs.stat", "sub/b.txt",
       R"({"is_dir":false,"name":"b.txt","path":")" + sub + R"(/b.txt","size":10})"},
      // A folder reached through a link counts as a folder.
      {"fs.stat", "sub-link",
       R"({"is_dir":true,"name":"sub-link","path":")" + granted_ + R"(/sub-link","size":null})"},
      {"fs.list", "sub",
       R"({"entries":[{"is_dir":false,"name":"b.txt","path":")" + sub + R"(/b.txt","size":10}]})"},
      {"fs.list", "a.txt", frame_error("a.txt: Not a directory", "io")},
      {"fs.exists", "a.txt", R"({"exists":true})"},
      {"fs.exists", "missing.txt", R"({"exists":false})"},
      {"fs.exists", "../outside/secret.txt", not_allowed("../outside/secret.txt")},
      {"fs.realpath", "sub-link/b.txt", R"({"path":")" + sub + R"(/b.txt"})"},
      {"fs.realpath", ".", R"({"path":")" + granted_ + R"("})"},
      {"fs.realpath", "sub/../missing.txt", R"({"path":")" + granted_ + R"(/missing.txt"})"},
      {"fs.mkdir", "sub", "null"},
      {"fs.mkdir", "a.txt", frame_error("a.txt: Not a directory", "io")},
      {"fs.remove", ".", frame_error("The folder itself cannot be removed.", "denied")},
      {"fs.remove", "", frame_error("The folder itself cannot be removed.", "denied")},
      {"fs.remove", "missing.txt", frame_error("No such file: missing.txt", "not_found")},
      {"fs.copy", "a.txt",
       frame_error("This app does not do fs.copy yet. Update Tellune.", "denied")},
      {"fs.", "a.txt", frame_error("This app does not do fs. yet. Update Tellune.", "denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.path);
    EXPECT_EQ(call(c.op, c.path), c.expected);
  }
  // Without a path every operation, known or not, is refused for it.
  for (std::string_view op : {"fs.read", "fs.copy"}) {
    json::object no_path = args("");
    no_path.erase("path");
    EXPECT_EQ(call(op, no_path), frame_error("No path was named.", "denied"));
  }
}

TEST_F(FileOperationsTest, ListingsReportLinksAsLinks) {
  tmp_.write("granted/dir/f.txt", "abc");
  fs::create_directory_symlink("dir", in_granted("dir-link"));
  fs::create_symlink("dir/f.txt", in_granted("file-link"));
  const json::object frame = work_.call("fs.list", args("."));
  ASSERT_TRUE(frame.at("ok").as_bool()) << frame_outcome(frame);
  std::map<std::string, std::string> entries;
  for (const json::value& entry : frame.at("value").at("entries").as_array()) {
    const json::object& e = entry.as_object();
    EXPECT_EQ(e.at("path").as_string(), granted_ + "/" + std::string(e.at("name").as_string()));
    entries[std::string(e.at("name").as_string())] =
        json::serialize(e.at("is_dir")) + " " + json::serialize(e.at("size"));
  }
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"dir", "true null"}, {"dir-link", "false 3"}, {"file-link", "false 9"}}));
}

TEST_F(FileOperationsTest, NamesThatAreNotTextReachTheServerAsText) {
  // A frame of the link is text, so bytes that are no UTF-8 must not reach it as they are.
  const std::string odd =
      "bad\xff\xfe"
      "name";
  const std::string shown =
      "bad\uFFFD\uFFFD"
      "name";
  tmp_.write("granted/dir/" + odd, "abc");
  fs::create_symlink("dir/" + odd, in_granted("link"));
  const json::object listed = work_.call("fs.list", args("dir"));
  ASSERT_TRUE(listed.at("ok").as_bool()) << frame_outcome(listed);
  const json::object& entry = listed.at("value").at("entries").at(0).as_object();
  EXPECT_EQ(entry.at("name").as_string(), shown);
  EXPECT_EQ(entry.at("path").as_string(), granted_ + "/dir/" + shown);
  EXPECT_EQ(call("fs.realpath", "link"),
            json::serialize(json::object{{"path", granted_ + "/dir/" + shown}}));
}

TEST_F(FileOperationsTest, WritesCreateFoldersAndReplaceTheWholeContent) {
  EXPECT_EQ(write_args_call("a/b/c.txt", "first"), "null");
  EXPECT_TRUE(fs::is_directory(in_granted("a/b")));
  EXPECT_EQ(testing::read_file(in_granted("a/b/c.txt")), "first");
  tmp_.write("granted/long.txt", "a much longer content than the next");
  EXPECT_EQ(write_args_call("long.txt", "short"), "null");
  EXPECT_EQ(testing::read_file(in_granted("long.txt")), "short");
  EXPECT_EQ(write_args_call("empty.txt", ""), "null");
  EXPECT_TRUE(fs::is_regular_file(in_granted("empty.txt")));
  // A write through a link inside the folder changes the file it names.
  fs::create_symlink("long.txt", in_granted("long-link"));
  EXPECT_EQ(write_args_call("long-link", "via link"), "null");
  EXPECT_EQ(testing::read_file(in_granted("long.txt")), "via link");
  EXPECT_EQ(write_args_call(".", "x"), frame_error(". is a folder", "is_dir"));
  EXPECT_EQ(call("fs.mkdir", "x/y/z"), "null");
  EXPECT_TRUE(fs::is_directory(in_granted("x/y/z")));
}

TEST_F(FileOperationsTest, WriteDataMustBeStrictBase64) {
  tmp_.write("granted/kept.txt", "kept");
  struct Case {
    json::value data;
    std::string expected;
  };
  const std::string damaged = frame_error("The file arrived damaged.", "io");
  const Case cases[] = {
      {"abc", damaged},
      {"aGVsbG8", damaged},
      {"aGVsbG9=", damaged},
      {"aGVs bG8=", damaged},
      {"aGVsbG8=\n", damaged},
      {"aGVsbG8_", damaged},
      {5, frame_error("No data was named.", "denied")},
      {nullptr, frame_error("No data was named.", "denied")},
      {"aGVsbG8=", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.data));
    const bool accepted = c.expected == "null";
    json::object a = args(accepted ? "new.txt" : "kept.txt");
    a["data"] = c.data;
    EXPECT_EQ(call("fs.write", a), c.expected);
    // A refused write leaves the file as it was.
    EXPECT_EQ(testing::read_file(in_granted("kept.txt")), "kept");
  }
  EXPECT_EQ(testing::read_file(in_granted("new.txt")), "hello");
}

TEST_F(FileOperationsTest, TheRequestedModeGovernsEvenInAFullAccessFolder) {
  tmp_.write("granted/a.txt", "hello");
  const std::string read_only = frame_error("This folder is read only for agents.", "read_only");
  for (std::string_view op : {"fs.write", "fs.mkdir", "fs.remove"}) {
    SCOPED_TRACE(op);
    // Refused before the data is looked at: this call has none.
    EXPECT_EQ(call(op, args("a.txt", "read_only")), read_only);
  }
  EXPECT_EQ(testing::read_file(in_granted("a.txt")), "hello");
  EXPECT_EQ(call("fs.read", args("a.txt", "read_only")), R"({"data":"aGVsbG8="})");
  EXPECT_EQ(write_args_call("a.txt", "changed", "workspace_write"), "null");
  EXPECT_EQ(call("fs.remove", args("a.txt", "workspace_write")), "null");
}

TEST_F(FileOperationsTest, GrantsAndModesAreCheckedBeforeAnyWork) {
  const std::string notes = (base_ / "notes").string();
  fs::create_directories(notes);
  work_.grant(notes, Mode::kReadOnly);
  tmp_.write("notes/n.txt", "n");
  auto in = [&](const std::string& root, std::string_view mode, std::string_view path) {
    json::object a = args(path, mode);
    a["root"] = root;
    return a;
  };
  EXPECT_EQ(call("fs.read", in(notes, "read_only", "n.txt")), R"({"data":"bg=="})");
  const std::string less = frame_error(
      "You allowed less than that in " + notes + ". Running an agent needs full access.", "denied");
  EXPECT_EQ(call("fs.write", in(notes, "workspace_write", "n.txt")), less);
  EXPECT_EQ(call("fs.remove", in(notes, "full_access", "n.txt")), less);
  EXPECT_TRUE(fs::exists(base_ / "notes/n.txt"));
  EXPECT_EQ(call("fs.read", in(granted_ + "/", "read_only", "x")),
            frame_error(granted_ + "/ is not a folder you allowed agents to work in.", "denied"));
  EXPECT_EQ(call("fs.read", in(outside_, "read_only", "secret.txt")),
            frame_error(outside_ + " is not a folder you allowed agents to work in.", "denied"));
  // A granted folder that has gone away answers for the path.
  fs::remove_all(notes);
  EXPECT_EQ(call("fs.read", in(notes, "read_only", "n.txt")),
            frame_error("No such file: n.txt", "not_found"));
}

TEST_F(FileOperationsTest, RemovingAFolderTakesEverythingInItButNeverALinksTarget) {
  tmp_.write("granted/tree/a/b.txt", "b");
  fs::create_directory_symlink(outside_, in_granted("tree/a/out"));
  fs::create_symlink(outside_ + "/secret.txt", in_granted("secret-link"));
  const auto before = outside_tree();
  EXPECT_EQ(call("fs.remove", "tree"), "null");
  EXPECT_FALSE(fs::exists(in_granted("tree")));
  EXPECT_EQ(call("fs.remove", "secret-link"), "null");
  EXPECT_FALSE(fs::is_symlink(in_granted("secret-link")));
  EXPECT_EQ(outside_tree(), before);
}

// Ways out of the granted folder. Each case's control shows that the same path, resolved the
// plain way, would reach outside (or, for a loop, fail as a loop); then every operation is run on a
// fresh tree and must leave everything outside as it was.
enum class Control { kReachesOutside, kDanglesOutside, kLeavesAndReturns, kLoops };

struct EscapeCase {
  std::string name;
  std::string path;
  Control control;
  // Answers that differ from "Not allowed: {path}", by operation.
  std::map<std::string, std::string> other_answers = {};
};

class EscapeTest : public FileOperationsTest {
 protected:
  // The links and folders every case needs, made afresh before each operation.
  void plant() {
    for (const auto& entry : fs::directory_iterator(granted_))
      fs::remove_all(entry.path());
    tmp_.write("granted/a.txt", "inside");
    tmp_.write("granted/swap/secret.txt", "inside too");
    fs::create_symlink(outside_ + "/secret.txt", in_granted("abs-link"));
    fs::create_symlink("../outside/secret.txt", in_granted("rel-link"));
    fs::create_directory_symlink("../outside", in_granted("dir-link"));
    fs::create_symlink("../granted/a.txt", in_granted("reenter"));
    fs::create_symlink(outside_ + "/new.txt", in_granted("dangling-out"));
    fs::create_symlink("loop-b", in_granted("loop-a"));
    fs::create_symlink("loop-a", in_granted("loop-b"));
  }

  // The folder "swap" was a real folder when an earlier call used it; now it is a link out.
  void swap_folder_for_link() {
    fs::remove_all(in_granted("swap"));
    fs::create_directory_symlink("../outside", in_granted("swap"));
  }

  void expect_control(const EscapeCase& c) {
    const fs::path plain = fs::path(granted_) / c.path;
    std::error_code error;
    switch (c.control) {
      case Control::kReachesOutside: {
        const std::string reached = fs::weakly_canonical(plain, error).string();
        EXPECT_FALSE(reached == granted_ || reached.starts_with(granted_ + "/")) << reached;
        break;
      }
      case Control::kDanglesOutside:
        // A plain creating open would make the file outside.
        EXPECT_TRUE(fs::read_symlink(plain).string().starts_with(outside_ + "/"));
        EXPECT_FALSE(fs::exists(plain));
        break;
      case Control::kLeavesAndReturns:
        EXPECT_TRUE(fs::read_symlink(plain).string().starts_with(".."));
        EXPECT_EQ(testing::read_file(plain), "inside");
        break;
      case Control::kLoops:
        [[maybe_unused]] const fs::path resolved = fs::canonical(plain, error);
        EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
        break;
    }
  }

  std::string call_on_fresh_tree(std::string_view op, const EscapeCase& c) {
    plant();
    if (c.name == "folder swapped for a link") {
      EXPECT_EQ(call("fs.read", "swap/secret.txt"), R"({"data":"aW5zaWRlIHRvbw=="})");
      swap_folder_for_link();
    }
    expect_control(c);
    json::object a = args(c.path);
    a["data"] = base64_encode(std::string_view("planted"), kBase64Standard);
    return call(op, std::move(a));
  }
};

TEST_F(EscapeTest, NoOperationReachesOutsideTheFolder) {
  const std::string loop = frame_error("loop-a: Too many levels of symbolic links", "io");
  const std::map<std::string, std::string> removes_the_link = {{"fs.remove", "null"}};
  const EscapeCase cases[] = {
      {"absolute link out", "abs-link", Control::kReachesOutside, removes_the_link},
      {"relative link out", "rel-link", Control::kReachesOutside, removes_the_link},
      {"through a folder link out", "dir-link/secret.txt", Control::kReachesOutside},
      {"into a folder link out", "dir-link", Control::kReachesOutside, removes_the_link},
      {"link that leaves and re-enters", "reenter", Control::kLeavesAndReturns, removes_the_link},
      {"dangling link out", "dangling-out", Control::kDanglesOutside, removes_the_link},
      {"loop of links",
       "loop-a",
       Control::kLoops,
       {{"fs.read", loop},
        {"fs.stat", loop},
        {"fs.list", loop},
        {"fs.exists", loop},
        {"fs.realpath", loop},
        {"fs.write", loop},
        {"fs.mkdir", loop},
        {"fs.remove", "null"}}},
      {"parent chain", "../outside/secret.txt", Control::kReachesOutside},
      {"parent chain from a subfolder", "swap/../../outside/secret.txt", Control::kReachesOutside},
      {"parent chain to the folder's parent", "..", Control::kReachesOutside},
      {"absolute path outside", outside_ + "/secret.txt", Control::kReachesOutside},
      {"absolute path through the folder's parent", granted_ + "/../outside/secret.txt",
       Control::kReachesOutside},
      {"folder swapped for a link", "swap/secret.txt", Control::kReachesOutside},
  };
  const auto before = outside_tree();
  for (const EscapeCase& c : cases) {
    for (std::string_view op : kAllOperations) {
      SCOPED_TRACE(c.name + ": " + std::string(op) + " " + c.path);
      const std::string answer = call_on_fresh_tree(op, c);
      const auto other = c.other_answers.find(std::string(op));
      EXPECT_EQ(answer, other == c.other_answers.end() ? not_allowed(c.path) : other->second);
      EXPECT_EQ(outside_tree(), before);
    }
  }
}

TEST(WholeComputerCallTest, PathsBecomeAbsoluteFromTheVolumeRoot) {
  struct Case {
    std::string root;
    std::string path;
    Result<std::string> folder_and_path;
  };
  const Case cases[] = {
      {"/srv/work", "../notes.txt", "/ /srv/notes.txt"},
      {"/srv/work", "sub/./a.txt", "/ /srv/work/sub/a.txt"},
      {"/srv/work", "/etc/hostname", "/ /etc/hostname"},
      {"/srv/work", "../../../..", "/ /"},
      {"work", "a.txt", fail(ErrorKind::kDenied, "work/a.txt is outside the folder you allowed.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.path);
    auto call =
        whole_computer_call(c.root, json::object{{"path", c.path}, {"mode", "full_access"}});
    Result<std::string> got = fail(call ? Error{} : call.error());
    if (call) {
      EXPECT_EQ(call->args.at("mode"), "full_access");
      got = call->folder + " " + std::string(call->args.at("path").as_string());
    }
    EXPECT_EQ(got, c.folder_and_path);
  }
  EXPECT_EQ(whole_computer_call("/srv", {}), fail(ErrorKind::kDenied, "No path was named."));
}

TEST_F(FileOperationsTest, UnderTheWholeComputerGrantFilesAreNamedByTheirAbsolutePath) {
  tmp_.write("notes.txt", "parent notes");
  const std::string root = granted_;
  auto run = [&](std::string_view op, std::string_view path) {
    auto whole = whole_computer_call(root, args(path));
    EXPECT_TRUE(whole);
    return run_fs_task(op, whole->folder, whole->args, Mode::kFullAccess);
  };
  EXPECT_EQ(run("fs.read", "../notes.txt"),
            Result<json::value>(json::object{{"data", "cGFyZW50IG5vdGVz"}}));
  EXPECT_EQ(run("fs.read", "../missing.txt"),
            fail(ErrorKind::kNotFound, "No such file: " + base_.string() + "/missing.txt"));
  EXPECT_EQ(run("fs.stat", "."),
            Result<json::value>(json::parse(R"({"name":"granted","path":")" + granted_ +
                                            R"(","is_dir":true,"size":null})")));
  EXPECT_EQ(run("fs.remove", "../../../.."),
            fail(ErrorKind::kDenied, "The folder itself cannot be removed."));

  // The whole computer holds every target: a link reads alike, absolute or relative.
  fs::create_symlink(base_ / "outside/secret.txt", in_granted("abs-link"));
  fs::create_symlink("../outside/secret.txt", in_granted("rel-link"));
  fs::create_directory_symlink(base_ / "outside", in_granted("abs-dir"));
  const Result<json::value> secret(json::object{{"data", "c2VjcmV0"}});
  EXPECT_EQ(run("fs.read", "abs-link"), secret);
  EXPECT_EQ(run("fs.read", "rel-link"), secret);
  EXPECT_EQ(run("fs.read", "abs-dir/secret.txt"), secret);
  EXPECT_EQ(run("fs.realpath", "abs-link"),
            Result<json::value>(json::object{{"path", (base_ / "outside/secret.txt").string()}}));

  // A magic link of /proc names what a process holds, not a path: refused by the policy, with
  // the answer of a folder grant, never taken for a loop.
  const std::string held = "/proc/self/fd/0";
  for (const std::string& path : {std::string("/proc/self/root") + base_.string() + "/notes.txt",
                                  held, std::string("/proc/self/cwd/notes.txt")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run("fs.read", path), fail(ErrorKind::kDenied, "Not allowed: " + path));
    EXPECT_EQ(run("fs.stat", path), fail(ErrorKind::kDenied, "Not allowed: " + path));
  }
}

TEST_F(FileOperationsTest, AWholeComputerCallIsCheckedBeforeAnyFolderGrant) {
  tmp_.write("granted/a.txt", "hello");
  json::object a = args("a.txt");
  a["computer_grant"] = "not-a-consent";
  const json::object frame = work_.call("fs.read", a);
  EXPECT_FALSE(frame.at("ok").as_bool());
  EXPECT_EQ(frame.at("kind"), "denied");
}

}  // namespace
}  // namespace tellune::local_work
