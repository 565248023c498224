#include "framework/permissions.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "framework/app_pages.hpp"

namespace tellune::framework {
namespace {

Capability set(std::string id, std::vector<std::string> windows, std::vector<std::string> urls,
               std::vector<std::string> permissions) {
  return Capability{std::move(id), std::move(windows), {}, std::move(urls), std::move(permissions)};
}

TEST(Permissions, CommandNamesBecomePermissions) {
  EXPECT_EQ(allow_permission("set_up_local"), "allow-set-up-local");
  EXPECT_EQ(deny_permission("show_console"), "deny-show-console");
}

TEST(Permissions, GrantsByLabelAndPageAddress) {
  Permissions permissions;
  ASSERT_TRUE(permissions.add(set("local", {"main"}, {}, {"allow-show-console"})));
  ASSERT_TRUE(permissions.add(
      set("console", {"main"}, {"https://console.test/*"}, {"allow-desktop-state"})));
  const std::string local_page = app_page_url("start.html");
  struct Case {
    std::string label;
    bool window_webview;
    std::string url;
    std::string permission;
    bool allowed;
  };
  const Case cases[] = {
      {"main", true, local_page, "allow-show-console", true},
      {"main", true, "https://console.test/dashboard", "allow-show-console", false},
      {"main", true, "https://console.test/dashboard", "allow-desktop-state", true},
      // A set with remote patterns also covers the window's own application pages.
      {"main", true, local_page, "allow-desktop-state", true},
      {"main", true, "https://other.test/", "allow-desktop-state", false},
      {"blobby", true, "https://console.test/", "allow-desktop-state", false},
      // A child web view does not inherit the permissions of its window's label.
      {"main", false, "https://console.test/", "allow-desktop-state", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permissions.allows(Caller{c.label, c.window_webview, c.url}, c.permission), c.allowed)
        << c.label << " " << c.url << " " << c.permission;
  }
}

TEST(Permissions, DenyWinsAndRuntimeSetsComeAndGo) {
  Permissions permissions;
  ASSERT_TRUE(permissions.add(set("a", {"main"}, {"https://*:*/*"}, {"allow-notify"})));
  const Caller caller{"main", true, "https://x.test/"};
  EXPECT_TRUE(permissions.allows(caller, "allow-notify"));

  Capability tab{
      "input-tab", {}, {"tab"}, {"https://*:*/*", "http://*:*/*"}, {"allow-native-browser-input"}};
  ASSERT_TRUE(permissions.add(tab));
  EXPECT_TRUE(
      permissions.allows(Caller{"tab", false, "http://site.test/"}, "allow-native-browser-input"));
  auto again = permissions.add(tab);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A permission set named input-tab already exists.");

  ASSERT_TRUE(permissions.add(set("b", {"main"}, {"https://x.test/*"}, {"deny-notify"})));
  EXPECT_FALSE(permissions.allows(caller, "allow-notify"));
  EXPECT_TRUE(permissions.remove("b"));
  EXPECT_FALSE(permissions.remove("b"));
  EXPECT_TRUE(permissions.allows(caller, "allow-notify"));
}

TEST(Permissions, ReadsSetsAndNamesWhatIsWrong) {
  const auto read = [](const char* text) { return parse_capability(boost::json::parse(text)); };
  auto good = read(R"({"identifier":"main","description":"d","windows":["main"],
                      "remote":{"urls":["https://a.test/*"]},"permissions":["allow-x"]})");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->remote_urls, std::vector<std::string>{"https://a.test/*"});

  const std::pair<const char*, const char*> bad[] = {
      {R"([])", "A permission set must be a JSON object."},
      {R"({"windows":["main"],"permissions":["allow-x"]})", "A permission set has no identifier."},
      {R"({"identifier":"m","windows":["main"],"permissions":["allow-x"],"extra":1})",
       "The permission set m has an unknown key extra."},
      {R"({"identifier":"m","permissions":["allow-x"]})",
       "The permission set m names no window or web view."},
      {R"({"identifier":"m","windows":["main"],"permissions":[]})",
       "The permission set m has no permissions."},
      {R"({"identifier":"m","windows":"main","permissions":["allow-x"]})",
       "The permission set m has a windows that is not a list of texts."},
      {R"({"identifier":"m","windows":["main"],"remote":["x"],"permissions":["allow-x"]})",
       "The permission set m has a remote that is not {\"urls\": [...]}."},
  };
  for (const auto& [text, message] : bad) {
    auto result = read(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message, message);
  }
}

TEST(Permissions, LoadsEveryFileOfTheFolderInNameOrder) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "capabilities-load";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "b.json") << R"([{"identifier":"b1","windows":["w"],"permissions":["p"]},
                                       {"identifier":"b2","windows":["w"],"permissions":["p"]}])";
  std::ofstream(dir / "a.json") << R"({"identifier":"a","windows":["w"],"permissions":["p"]})";
  std::ofstream(dir / "notes.txt") << "not a set";
  auto sets = load_capabilities(dir);
  ASSERT_TRUE(sets) << sets.error().message;
  ASSERT_EQ(sets->size(), 3u);
  EXPECT_EQ((*sets)[0].identifier, "a");
  EXPECT_EQ((*sets)[2].identifier, "b2");

  std::ofstream(dir / "c.json") << "{broken";
  auto broken = load_capabilities(dir);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Cannot read " + (dir / "c.json").string()));
}

}  // namespace
}  // namespace tellune::framework
