#include "framework/accelerator.hpp"

#include <gtest/gtest.h>

namespace tellune::framework {
namespace {

struct Parsed {
  const char* text;
  std::uint8_t modifiers;
  const char* keysym;
};

TEST(AcceleratorTest, ParsesTheStoredNotation) {
  const Parsed cases[] = {
      {"CmdOrCtrl+Shift+O", kModControl | kModShift, "o"},
      {"Alt+Space", kModAlt, "space"},
      {"Alt+Shift+Space", kModAlt | kModShift, "space"},
      {"Ctrl+Alt+Escape", kModControl | kModAlt, "Escape"},
      {"CmdOrCtrl+,", kModControl, "comma"},
      {"commandorcontrol+n", kModControl, "n"},
      {"Super+F12", kModSuper, "F12"},
      {"Ctrl++", kModControl, "plus"},
      {"Shift+PageDown", kModShift, "Next"},
      {"F5", 0, "F5"},
      {"Ctrl+7", kModControl, "7"},
  };
  for (const auto& [text, modifiers, keysym] : cases) {
    const auto parsed = parse_accelerator(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->modifiers, modifiers) << text;
    EXPECT_EQ(parsed->keysym, keysym) << text;
  }
}

TEST(AcceleratorTest, RefusesWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty accelerator"},
      {"Ctrl+", "empty part in \"Ctrl+\""},
      {"Ctrl++Shift", "empty part in \"Ctrl++Shift\""},
      {"Hyper+A", "unknown modifier \"Hyper\""},
      {"Ctrl+Foo", "unknown key \"Foo\""},
      {"Ctrl", "unknown key \"Ctrl\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+Control+A", "modifier \"Control\" given twice"},
  };
  for (const auto& [text, reason] : cases) {
    const auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, reason) << text;
  }
}

}  // namespace
}  // namespace tellune::framework
