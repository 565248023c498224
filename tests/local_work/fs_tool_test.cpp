// File calls through `tellune-dev call`, the way a person checks what the server's agents get:
// the grant saved with `tellune-dev settings set`, the result frame printed as the link sends it.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>

#include "tests/support/dev_tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class FsToolTest : public ::testing::Test {
 protected:
  FsToolTest() : folder_((fs::canonical(home_.path()) / "project").string()) {
    home_.write("project/readme.md", "# Project\n");
    home_.write("secret.txt", "not for agents");
  }

  void grant(std::string_view mode) {
    const auto saved =
        testing::run_dev_tool({"settings", "set", "add_local_grant",
                               R"([")" + folder_ + R"(",")" + std::string(mode) + R"("])"},
                              home_.path());
    ASSERT_EQ(saved.code, 0) << saved.err;
  }

  // The printed result frame of one call, without its id and type.
  json::value call(std::string_view op, json::object args) {
    const auto run =
        testing::run_dev_tool({"call", std::string(op), json::serialize(args)}, home_.path());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.lines.size(), 1u) << run.err;
    if (run.lines.empty())
      return nullptr;
    json::object frame = json::parse(run.lines.back()).as_object();
    frame.erase("id");
    frame.erase("type");
    return frame;
  }

  json::object args(std::string_view path, std::string_view mode) const {
    return {{"root", folder_},
            {"mode", mode},
            {"work_context", {{"kind", "interactive"}}},
            {"path", path}};
  }

  testing::TempDir home_;
  std::string folder_;
};

TEST_F(FsToolTest, AgentsWorkInTheGrantedFolderOnly) {
  auto refused = [](const std::string& error) {
    return json::value{
        {"ok", false}, {"value", json::object{}}, {"error", error}, {"kind", "denied"}};
  };
  auto answered = [](json::value value) {
    return json::value{{"ok", true}, {"value", std::move(value)}};
  };
  EXPECT_EQ(call("fs.read", args("readme.md", "read_only")),
            refused(folder_ + " is not a folder you allowed agents to work in."));

  grant("read_only");
  EXPECT_EQ(call("fs.read", args("readme.md", "read_only")),
            answered({{"data", "IyBQcm9qZWN0Cg=="}}));
  EXPECT_EQ(call("fs.read", args("../secret.txt", "read_only")),
            refused("Not allowed: ../secret.txt"));
  json::object write = args("notes/today.md", "full_access");
  write["data"] = "ZG9uZQ==";
  EXPECT_EQ(call("fs.write", write), refused("You allowed less than that in " + folder_ +
                                             ". Running an agent needs full access."));

  grant("full_access");
  EXPECT_EQ(call("fs.write", write), answered(nullptr));
  EXPECT_EQ(testing::read_file(home_ / "project/notes/today.md"), "done");
  EXPECT_EQ(call("fs.list", args("notes", "read_only")),
            answered(json::parse(R"({"entries":[{"name":"today.md","path":")" + folder_ +
                                 R"(/notes/today.md","is_dir":false,"size":4}]})")));
  EXPECT_EQ(call("fs.remove", args("notes", "full_access")), answered(nullptr));
  EXPECT_EQ(call("fs.exists", args("notes", "read_only")), answered({{"exists", false}}));
}

}  // namespace
}  // namespace tellune
