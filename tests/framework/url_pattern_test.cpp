#include "framework/url_pattern.hpp"

#include <gtest/gtest.h>

namespace tellune::framework {
namespace {

TEST(UrlPattern, MatchesByOriginAndPath) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://console.example.com/*", "https://console.example.com/dashboard", true},
      {"https://console.example.com/*", "https://console.example.com:443/x", true},
      {"https://console.example.com/*", "https://console.example.com:8443/x", false},
      {"https://console.example.com/*", "http://console.example.com/x", false},
      {"https://console.example.com/*", "https://evil.example.com/x", false},
      {"https://console.example.com/*", "https://console.example.com.evil.net/x", false},
      {"https://console.example.com/*", "https://user:pw@console.example.com/x?q#f", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/*", "http://localhost:8080/", false},
      {"https://*:*/*", "https://anything.test:9999/a", true},
      {"http://*:*/*", "http://anything.test/a", true},
      {"https://*:*/*", "http://anything.test/a", false},
      {"https://*.example.com/*", "https://a.b.example.com/", true},
      {"https://*.example.com/*", "https://example.com/", false},
      {"https://example.com/app/*", "https://example.com/app/x", true},
      {"https://example.com/app/*", "https://example.com/other", false},
      {"*://example.com/*", "http://example.com/", true},
      {"*://example.com/*", "ftp://example.com/", false},
      {"https://*:*/*", "data:text/html,<p>hi</p>", false},
      {"https://*:*/*", "about:blank", false},
      {"https://*:*/*", "not a url", false},
  };
  for (const Case& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " against " << c.url;
  }
}

TEST(UrlPattern, RefusesMalformedPatterns) {
  for (const char* text :
       {"example.com/*", "https://example.com", "https://:80/*", "https://example.com:99999/*",
        "https://example.com:8x/*", "1http://example.com/*", "https://user@example.com/*"}) {
    auto pattern = UrlPattern::parse(text);
    ASSERT_FALSE(pattern) << text;
    EXPECT_EQ(pattern.error().message, "Invalid URL pattern " + std::string(text) + ".");
  }
}

TEST(GlobMatch, StarsMatchAnyRun) {
  EXPECT_TRUE(glob_match("/*", "/"));
  EXPECT_TRUE(glob_match("/a*b*c", "/aXXbYYc"));
  EXPECT_FALSE(glob_match("/a*b*c", "/aXXbYY"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("/exact", "/exact/"));
}

}  // namespace
}  // namespace tellune::framework
