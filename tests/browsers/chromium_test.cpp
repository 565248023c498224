// The local browser as it runs on a person's computer: Debian's Chromium on an X display,
// driven over its DevTools endpoint. Tests run as root, where Chromium refuses its sandbox, so
// the program on PATH is a wrapper that adds --no-sandbox.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fstream>

#include "src/browsers/browser_operations.hpp"
#include "src/browsers/local_browser.hpp"
#include "tests/support/browser_app.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/env_override.hpp"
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

// The way a developer drives it by hand: one tellune-dev run that opens, evaluates and closes.
TEST(Chromium, DevToolOpensDrivesAndClosesABrowserInOneRun) {
  testing_support::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::TempDir home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  install_chromium_wrapper(bin);
  testing::EnvOverride env;
  env.set("PATH", bin.string());

  const testing::DevToolRun run = testing::run_dev_tool(
      {"call", "browser.open", "{}", "browser.command",
       R"({"id":"$ID","method":"Runtime.evaluate","params":{"expression":"6*7"}})", "browser.close",
       R"({"id":"$ID"})", "--answer", "Open browser"},
      home.path());
  ASSERT_EQ(run.code, 0) << run.err;
  // The open's consent dialog comes first, then one result frame a call.
  ASSERT_EQ(run.lines.size(), 4u) << run.err;
  EXPECT_TRUE(run.lines[0].starts_with("DIALOG ")) << run.lines[0];
  EXPECT_NE(run.lines[1].find(R"("ok":true,"value":{"id":")"), std::string::npos) << run.lines[1];
  EXPECT_NE(run.lines[2].find(R"("value":42)"), std::string::npos) << run.lines[2];
  EXPECT_EQ(run.lines[3], R"({"type":"result","id":"dev","ok":true,"value":{}})");
  EXPECT_TRUE(fs::is_empty(home / "data/com.brisca.tellune/browsers"));
}

}  // namespace
}  // namespace tellune::browsers
