#include "framework/plugins/plugin_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tellune::framework {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whatever the durability asked for, a reader finds the old contents or the new ones, and
// nothing of the write is left beside the file.
TEST(PluginFiles, ReplacesWholeAndLeavesNothingBesideInEitherDurability) {
  for (const Durability durability : {Durability::kSurvivesCrash, Durability::kReadWhole}) {
    const testing::TempDir dir;
    const fs::path file = dir.write("made/inside/state.json", "old");
    ASSERT_TRUE(write_plugin_file(file, "new contents", durability));
    EXPECT_EQ(read(file), "new contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);

    // A folder in the way: the write fails with the path's name and the file stays as it was.
    const fs::path blocked = dir.write("blocked", "kept") / "state.json";
    const auto refused = write_plugin_file(blocked, "lost", durability);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(blocked.string()), std::string::npos);
    EXPECT_EQ(read(dir / "blocked"), "kept");
  }
}

}  // namespace
}  // namespace tellune::framework
