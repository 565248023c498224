// The local browser as it runs on a person's computer: Debian's Chromium on an X display,
// driven over its DevTools endpoint. Tests run as root, where Chromium refuses its sandbox, so
// the program on PATH is a wrapper that adds --no-sandbox.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fstream>

#include "src/browsers/browser_operations.hpp"
#include "src/browsers/local_browser.hpp"
#include "tests/support/browser_app.hpp"
#include "tests/support/fake_devtools.hpp"
#include "tests/support/page_server.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::browsers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void install_chromium_wrapper(const fs::path& bin) {
  const fs::path wrapper = bin / "chromium";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "PATH=/usr/bin:/bin exec /usr/bin/chromium --no-sandbox \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
}

boost::json::object command(std::string id, std::string method, boost::json::object params) {
  return {{"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}};
}

TEST(Chromium, OpensRunsCommandsAndClosesWithoutLeavingAnythingBehind) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/setup installs chromium";
  testing_support::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing_support::PageServer pages;
  pages.add("/page.html", "<!doctype html><title>Tellune test page</title><p>hello</p>");

  testing::BrowserApp host({.limits = LocalBrowserLimits{}});
  install_chromium_wrapper(host.bin());
  host.dialogs().script("Open browser");
  auto opened = host.call("browser.open");
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id(opened->at("id").as_string());
  const auto registered = host.registered();
  ASSERT_EQ(registered.size(), 1u);
  const pid_t group = registered[0].second;
  EXPECT_TRUE(fs::is_directory(host.profiles() / id));

  auto sum = host.call("browser.command", command(id, "Runtime.evaluate", {{"expression", "1+1"}}));
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(sum->at("result").at("value"), 2) << boost::json::serialize(*sum);

  auto refused =
      host.call("browser.command", command(id, "Page.navigate", {{"url", "file:///etc/hostname"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This browser operation is not allowed.");

  auto navigated = host.call(
      "browser.command", command(id, "Page.navigate", {{"url", pages.origin() + "/page.html"}}));
  ASSERT_TRUE(navigated) << navigated.error().message;
  EXPECT_TRUE(navigated->at("frameId").is_string());
  EXPECT_TRUE(testing::poll_until(
      [&] {
        auto title = host.call("browser.command",
                               command(id, "Runtime.evaluate", {{"expression", "document.title"}}));
        return title && title->at("result").at("value") == "Tellune test page";
      },
      10s));

  auto picture = host.call("browser.command", command(id, "Page.captureScreenshot", {}));
  ASSERT_TRUE(picture) << picture.error().message;
  EXPECT_GT(picture->at("data").as_string().size(), 100u);

  auto closed = host.call("browser.close", {{"id", id}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(boost::json::serialize(*closed), "{}");
  EXPECT_TRUE(testing::living_group_members(group).empty());
  EXPECT_FALSE(fs::exists(host.profiles() / id));
  EXPECT_TRUE(host.registered().empty());
}

}  // namespace
}  // namespace tellune::browsers
