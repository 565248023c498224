#include "framework/plugins/window_state.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace tellune::framework {
namespace {

// The options the application registers: "blobby" and "quick-ask" left out, visibility
// neither saved nor restored.
WindowStateOptions application_options() {
  return {
      {"blobby", "quick-ask"},
      kWindowSize | kWindowPosition | kWindowMaximized | kWindowDecorations | kWindowFullscreen};
}

constexpr char kSaved[] = R"json({
  "main":{"x":120,"y":80,"width":1400,"height":900,"maximized":true,"fullscreen":false,
          "decorated":true,"visible":false},
  "blobby":{"x":1700,"y":900,"width":160,"height":160,"maximized":false,"fullscreen":false,
            "decorated":false,"visible":true},
  "quick-ask":{"x":400,"y":300,"width":640,"height":120,"maximized":false,"fullscreen":false,
               "decorated":false,"visible":true}})json";

TEST(WindowStatesTest, RestoresMainButNeverTheCharacterOrTheQuickAskPanel) {
  const testing::TempDir config;
  config.write(".window-state.json", kSaved);
  const auto states = WindowStates::load(config.path(), application_options());
  ASSERT_TRUE(states) << states.error().message;

  const WindowRestore main = states->restore("main");
  EXPECT_EQ(main.size, (std::pair<std::uint32_t, std::uint32_t>{1400, 900}));
  EXPECT_EQ(main.position, (std::pair<std::int32_t, std::int32_t>{120, 80}));
  EXPECT_EQ(main.maximized, true);
  EXPECT_EQ(main.fullscreen, false);
  EXPECT_EQ(main.decorated, true);
  EXPECT_EQ(main.visible, std::nullopt);  // hidden at exit is not restored as hidden

  EXPECT_EQ(states->restore("blobby"), WindowRestore{});
  EXPECT_EQ(states->restore("quick-ask"), WindowRestore{});
  EXPECT_EQ(states->restore("never-saved"), WindowRestore{});
}

TEST(WindowStatesTest, SavesTheKeptStatesOfIncludedWindowsOnly) {
  const testing::TempDir config;
  WindowStates states(config.path(), application_options());
  states.remember("main", {10, 20, 1280, 800, false, true, true, false});
  states.remember("blobby", {1, 2, 160, 160, false, false, false, true});
  ASSERT_TRUE(states.save());

  const auto saved = boost::json::parse(testing::read_file(config.path() / ".window-state.json"));
  EXPECT_FALSE(saved.as_object().contains("blobby"));
  const auto& main = saved.at("main");
  EXPECT_EQ(main.at("width"), 1280);
  EXPECT_EQ(main.at("fullscreen"), true);
  EXPECT_EQ(main.at("visible"), true);  // the default, since visibility is not kept

  const auto again = WindowStates::load(config.path(), application_options());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->restore("main").position, (std::pair<std::int32_t, std::int32_t>{10, 20}));
  EXPECT_EQ(again->restore("main").fullscreen, true);
}

TEST(WindowStatesTest, AMissingFileRestoresNothingAndABrokenOneIsAnError) {
  const testing::TempDir config;
  const auto none = WindowStates::load(config.path(), application_options());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->restore("main"), WindowRestore{});

  config.write(".window-state.json", "{\"main\":");
  const auto broken = WindowStates::load(config.path(), application_options());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "The window state file " +
                                        (config.path() / ".window-state.json").string() +
                                        " is not a JSON object.");
}

TEST(WindowStatesTest, SkipsValuesOfTheWrongTypeOrOutOfRange) {
  const testing::TempDir config;
  config.write(".window-state.json", R"json({"main":{"width":-5,"height":"tall","x":3,
    "y":99999999999,"maximized":1},"other":[1,2]})json");
  const auto states = WindowStates::load(config.path(), {});
  ASSERT_TRUE(states);
  const WindowRestore main = states->restore("main");
  EXPECT_EQ(main.size, std::nullopt);  // no usable size was saved
  EXPECT_EQ(main.position, (std::pair<std::int32_t, std::int32_t>{3, 0}));
  EXPECT_EQ(main.maximized, false);
  EXPECT_EQ(states->restore("other"), WindowRestore{});
}

}  // namespace
}  // namespace tellune::framework
