#include "framework/plugins/updater.hpp"

#include <gtest/gtest.h>

namespace tellune::framework {
namespace {

constexpr char kFeed[] =
    R"json({"version":"0.3.0","notes":"Sửa lỗi","pub_date":"2026-12-01T00:00:00Z",
  "platforms":{"linux-x86_64":{"url":"https://downloads.example/tellune-0.3.0.tar.gz",
                               "signature":"c2ln"},
               "windows-x86_64":{"url":"https://downloads.example/tellune.msi","signature":"x"}}})json";

TEST(UpdateFeedTest, ReadsTheReleaseForThisPlatform) {
  const auto release = parse_release(kFeed);
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(*release, (Release{"0.3.0", "Sửa lỗi", "2026-12-01T00:00:00Z",
                               "https://downloads.example/tellune-0.3.0.tar.gz", "c2ln"}));
}

TEST(UpdateFeedTest, RefusesDocumentsItCannotUse) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "The update feed is not a JSON object."},
      {"{\"version\":", "The update feed is not a JSON object."},
      {R"json({"version":"0.3.0","version":"9.0.0","platforms":{}})json",
       "The update feed is not a JSON object."},
      {R"json({"platforms":{}})json", "The update feed has no text \"version\" in the release."},
      {R"json({"version":3})json", "The update feed has no text \"version\" in the release."},
      {R"json({"version":"soon","platforms":{}})json", "soon is not a version number."},
      {R"json({"version":"0.3.0","notes":7,"platforms":{}})json",
       "The update feed has no text \"notes\" in the release."},
      {R"json({"version":"0.3.0","platforms":{"darwin-aarch64":{}}})json",
       "The update feed has no release for linux-x86_64."},
      {R"json({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://x"}}})json",
       "The update feed has no text \"signature\" in linux-x86_64."},
  };
  for (const auto& [document, message] : cases) {
    const auto release = parse_release(document);
    ASSERT_FALSE(release) << document;
    EXPECT_EQ(release.error().message, message) << document;
  }
}

TEST(UpdateFeedTest, OrdersVersions) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"0.2.0", "0.2.0", 0},
      {"0.3.0", "0.2.0", 1},
      {"0.2.10", "0.2.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"v0.2.0", "0.2.0", 0},
      {"0.2.0+build.5", "0.2.0", 0},
      {"0.3.0-beta.1", "0.3.0", -1},
      {"0.3.0-beta.2", "0.3.0-beta.10", -1},
      {"0.3.0-beta", "0.3.0-alpha", 1},
      {"0.3.0-1", "0.3.0-alpha", -1},
  };
  for (const auto& [a, b, order] : cases) {
    const auto compared = compare_versions(a, b);
    ASSERT_TRUE(compared) << a << " " << b;
    EXPECT_EQ(*compared, order) << a << " " << b;
  }
  for (const char* bad : {"0.2", "0.2.0.1", "01.2.0", "0.2.x", "0.2.0-", ""})
    EXPECT_FALSE(compare_versions(bad, "0.2.0")) << bad;
}

TEST(UpdaterTest, WithoutAKeySelfUpdateIsOffAndNothingIsFetched) {
  const Updater updater({{"https://tellune.example/desktop/latest.json"}, ""});
  EXPECT_FALSE(updater.self_update_enabled());
  int fetched = 0;
  const auto checked = updater.check("0.2.0", [&](const std::string&) -> Result<std::string> {
    ++fetched;
    return std::string(kFeed);
  });
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Self-update is off in this build.");
  EXPECT_EQ(fetched, 0);
}

TEST(UpdaterTest, OffersANewerReleaseOnlyAndTriesTheNextEndpointOnFailure) {
  const Updater updater(
      {{"https://a.example/latest.json", "https://b.example/latest.json"}, "key"});
  std::vector<std::string> asked;
  const auto fetch = [&](const std::string& url) -> Result<std::string> {
    asked.push_back(url);
    if (url.starts_with("https://a."))
      return fail("The update server did not answer.");
    return std::string(kFeed);
  };
  const auto newer = updater.check("0.2.0", fetch);
  ASSERT_TRUE(newer) << newer.error().message;
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "0.3.0");
  EXPECT_EQ(asked, (std::vector<std::string>{"https://a.example/latest.json",
                                             "https://b.example/latest.json"}));

  const auto same = updater.check("0.3.0", fetch);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  const auto nothing = Updater({{"https://a.example/latest.json"}, "key"}).check("0.2.0", fetch);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "The update server did not answer.");
}

}  // namespace
}  // namespace tellune::framework
