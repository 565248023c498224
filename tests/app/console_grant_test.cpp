// The console grant: which server pages of which windows may call which commands, as the
// application's permission checks see them.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/permissions.hpp"
#include "tests/shell/headless_shell.hpp"

namespace tellune::app {
namespace {

using shell::HeadlessShell;
using shell::CommandRow;
using shell::command_table;

struct PatternCase {
  std::string url;
  std::string pattern;
};

TEST(ConsoleOriginPattern, IsTheOriginOfAnyAddressOfTheServer) {
  const std::vector<PatternCase> cases = {
      {"https://console.example.com/dashboard", "https://console.example.com/*"},
      {"https://console.example.com", "https://console.example.com/*"},
      {"https://user:secret@console.example.com:443/chat?x=1#top", "https://console.example.com/*"},
      {"https://console.example.com:8443/", "https://console.example.com:8443/*"},
      {"http://127.0.0.1:4100/en/dashboard", "http://127.0.0.1:4100/*"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/*"},
      {"HTTP://Console.Example.COM/", "http://console.example.com/*"},
      {"http://[::1]:3000/", "http://[::1]:3000/*"},
  };
  for (const PatternCase& c : cases) {
    auto pattern = console_origin_pattern(c.url);
    ASSERT_TRUE(pattern) << c.url << ": " << pattern.error().message;
    EXPECT_EQ(*pattern, c.pattern) << c.url;
  }
  for (const char* url : {"not a url", "data:text/html,hi", "file:///tmp/x"})
    EXPECT_FALSE(console_origin_pattern(url)) << url;
}

// Every permission a console page could ask for.
std::set<std::string> every_permission() {
  std::set<std::string> all;
  for (const CommandRow& row : command_table()) {
    all.insert(framework::allow_permission(row.name));
  }
  for (std::string_view window : kConsoleWindows) {
    for (std::string_view permission : console_permissions(window))
      all.emplace(permission);
  }
  return all;
}

class ConsoleGrant : public HeadlessShell {
 protected:
  // The permissions a page at `url` in the web view `label` holds.
  std::set<std::string> held(const std::string& label, const std::string& url,
                             bool window_webview = true) {
    std::set<std::string> out;
    const framework::Caller caller{label, window_webview, url};
    for (const std::string& permission : every_permission()) {
      if (app_->permissions().allows(caller, permission))
        out.insert(permission);
    }
    return out;
  }

  static std::set<std::string> expected(std::string_view window) {
    const auto list = console_permissions(window);
    return {list.begin(), list.end()};
  }

  static constexpr const char* kA = "http://127.0.0.1:4100/dashboard";
  static constexpr const char* kB = "https://console.example.com/chat";
};

TEST_F(ConsoleGrant, GivesEachConsoleWindowItsPermissionsForTheServerOrigin) {
  ASSERT_TRUE(grant_console(*app_, kA));
  const std::vector<std::pair<std::string, std::size_t>> windows = {
      {"main", 48}, {"blobby", 17}, {"quick-ask", 14}};
  for (const auto& [window, size] : windows) {
    const std::set<std::string> permissions = held(window, "http://127.0.0.1:4100/any/page?q=1");
    EXPECT_EQ(permissions, expected(window)) << window;
    EXPECT_EQ(permissions.size(), size) << window;
  }
  // Other origins, a child web view inside "main", and windows without server pages hold none.
  EXPECT_TRUE(held("main", "http://127.0.0.1:4101/dashboard").empty());
  EXPECT_TRUE(held("main", "http://localhost:4100/dashboard").empty());
  EXPECT_TRUE(held("main", "https://127.0.0.1:4100/dashboard").empty());
  EXPECT_TRUE(held("tab", kA, false).empty());
  EXPECT_TRUE(held("overlay", kA).empty());
}

TEST_F(ConsoleGrant, TheSameOriginIsGrantedOnceWhateverThePath) {
  ASSERT_TRUE(grant_console(*app_, kA));
  ASSERT_TRUE(grant_console(*app_, "http://127.0.0.1:4100/chat#new"));
  EXPECT_EQ(app_->state<Granted>().lock_ignoring_poison()->pattern, "http://127.0.0.1:4100/*");
  // The sets stand once: removing them once leaves nothing behind.
  for (std::string_view window : kConsoleWindows) {
    EXPECT_TRUE(
        app_->permissions().remove("console-" + std::string(window) + "-http://127.0.0.1:4100/*"));
  }
  EXPECT_TRUE(held("main", kA).empty());
}

TEST_F(ConsoleGrant, ANewServerTakesThePlaceOfTheFormerOne) {
  ASSERT_TRUE(grant_console(*app_, kA));
  ASSERT_TRUE(grant_console(*app_, kB));
  for (std::string_view window : kConsoleWindows) {
    EXPECT_TRUE(held(std::string(window), kA).empty()) << window;
    EXPECT_EQ(held(std::string(window), kB), expected(window)) << window;
  }
  ASSERT_TRUE(grant_console(*app_, kA));
  EXPECT_EQ(held("main", kA), expected("main"));
  EXPECT_TRUE(held("main", kB).empty());
}

TEST_F(ConsoleGrant, AFailedGrantChangesNothing) {
  ASSERT_TRUE(grant_console(*app_, kA));
  // A set of that identifier already stands, so the third window's set cannot be added.
  const std::string taken = "console-quick-ask-https://console.example.com/*";
  ASSERT_TRUE(app_->permissions().add(framework::Capability{
      .identifier = taken,
      .windows = {},
      .webviews = {"elsewhere"},
      .remote_urls = {},
      .permissions = {"allow-show-console"},
  }));
  const auto failed = grant_console(*app_, kB);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "A permission set named " + taken + " already exists.");
  EXPECT_EQ(app_->state<Granted>().lock_ignoring_poison()->pattern, "http://127.0.0.1:4100/*");
  EXPECT_EQ(held("main", kA), expected("main"));
  EXPECT_TRUE(held("main", kB).empty());
  EXPECT_TRUE(held("blobby", kB).empty());
  EXPECT_TRUE(app_->permissions().remove(taken)) << "a set the grant did not add was removed";

  // Once the way is clear the same grant goes through.
  ASSERT_TRUE(grant_console(*app_, kB));
  EXPECT_EQ(held("quick-ask", kB), expected("quick-ask"));
}

TEST_F(ConsoleGrant, APoisonedStateGrantsNothing) {
  try {
    auto guard = app_->state<Granted>().lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("a holder fails inside");
  } catch (const std::runtime_error&) {
  }
  const auto granted = grant_console(*app_, kA);
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error().message, "poisoned lock: another task failed inside");
  EXPECT_TRUE(held("main", kA).empty());
}

TEST_F(ConsoleGrant, TheLocalPagesOfTheConsoleKeepTheirOwnSet) {
  // Before any server: the start page may call its commands and no console command.
  const std::set<std::string> local = held("main", local_page());
  EXPECT_TRUE(local.contains("allow-startup-notice"));
  EXPECT_TRUE(local.contains("allow-set-up-local"));
  EXPECT_FALSE(local.contains("allow-local-file"));
  EXPECT_TRUE(held("blobby", local_page()).empty());
  EXPECT_TRUE(held("main", kA).empty());
}

}  // namespace
}  // namespace tellune::app
